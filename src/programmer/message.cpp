/*
 * Builds the default catalogue in one constructor; each object holds its own strings, so replacing
 * a text in one leaves others unchanged.
 */
#include "programmer/message.hpp"

namespace kvo {

KVOProgMessageLanguage::KVOProgMessageLanguage()
    : STRING_ERROR_DECODE_SMALL("The data to decode is too small."),
      STRING_ERROR_DECODE_CRC("The checksum of the decoded data does not match."),
      STRING_ERROR_DECODE_DATA("The decoded data is not valid even though the checksum matches."),
      STRING_ERROR_CHIP_DECODE_INT("It was not possible to recognize the chip in the format.") {}

}  // namespace kvo
