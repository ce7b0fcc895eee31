// KVOProgMessageLanguage: the message catalogue of the programmer tools, one named text per entry.
// The package decoder takes its failure texts from the catalogue it is given, so a caller may pass
// a catalogue whose texts were replaced (another language).
#pragma once

#include <string>

namespace kvo {

class KVOProgMessageLanguage {
 public:
  // The English catalogue.
  KVOProgMessageLanguage();

  // An inner package shorter than header, segment and one payload block.
  std::string STRING_ERROR_DECODE_SMALL;
  // Envelope digest, header CRC, header CRC copy or segment CRC differs.
  std::string STRING_ERROR_DECODE_CRC;
  // Envelope file length, inner package offset, header length or a section out of bounds.
  std::string STRING_ERROR_DECODE_DATA;
  // Chip or family unknown after the old-numbering translation.
  std::string STRING_ERROR_CHIP_DECODE_INT;
};

}  // namespace kvo
