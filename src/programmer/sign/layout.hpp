// Byte layout of a Kavora firmware package: the envelope that wraps a pkkvo file and the inner
// package (image header, AES-CTR segment, payload) that reaches the adapter. Part of KVOProgSign
// (programmer/sign.hpp), which inherits these constants. Sizes and offsets are in bytes; every
// multi-byte integer of a package is little-endian except the AES counter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvo {

struct KVOProgSignLayout {
  // ---- Envelope header: 64 bytes at the start of the file; offsets count from the file start.
  static constexpr std::array<std::uint8_t, 14> PKKVO_SIGNATURE_START = {
      0x2E, 0x70, 0x6B, 0x6B, 0x76, 0x6F, 0x86, 0xCA, 0xD5, 0x22, 0xC5, 0x0C, 0x44, 0x94};
  // Both names are in use for the header size; the writer puts it into the header length field.
  static constexpr std::size_t PKKVO_SIGNATURE_LEGHT = 64;
  static constexpr std::size_t PKKVO_SIGNATURE_LENGHT = 64;

  static constexpr std::size_t PKKVO_SIGNATURE_START_OFFSET = 0;
  static constexpr std::size_t PKKVO_SIGNATURE_START_SIZE = 14;
  // MD5 over every byte from PKKVO_SIGNATURE_LENGHT_OFFSET to the end of the file.
  static constexpr std::size_t PKKVO_SIGNATURE_MD5_OFFSET = 14;
  static constexpr std::size_t PKKVO_SIGNATURE_MD5_SIZE = 16;
  // Header length: where the first section starts.
  static constexpr std::size_t PKKVO_SIGNATURE_LENGHT_OFFSET = 30;
  static constexpr std::size_t PKKVO_SIGNATURE_LENGHT_SIZE = 2;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_COUNT_OFFSET = 32;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_COUNT_SIZE = 2;
  // Offset of the inner package's first byte.
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_OFFSET_PKKVO_OFFSET = 34;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_OFFSET_PKKVO_SIZE = 4;
  static constexpr std::size_t PKKVO_SIGNATURE_FILE_LEGHT_OFFSET = 38;
  static constexpr std::size_t PKKVO_SIGNATURE_FILE_LEGHT_SIZE = 4;

  // ---- Envelope section: type (2), value length (4), value.
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_FIELD_TYPE_OFFSET = 0;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_FIELD_TYPE_SIZE = 2;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_FIELD_LENGHT_OFFSET = 2;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_FIELD_LENGHT_SIZE = 4;
  static constexpr std::size_t PKKVO_SIGNATURE_SECTION_SIZE = 6;

  static constexpr int PKKVO_SIGNATURE_SECTION_TYPE_FILENAME = 0;  // source file name, ASCII
  static constexpr int PKKVO_SIGNATURE_SECTION_TYPE_FILEMD5 = 1;   // MD5 of the source file
  static constexpr int PKKVO_SIGNATURE_SECTION_TYPE_AES_CRC = 2;   // CRC-32 of key + counter block
  static constexpr int PKKVO_SIGNATURE_SECTION_TYPE_FW_CRC32 = 3;  // CRC-32 of the plain payload
  static constexpr int PKKVO_SIGNATURE_SECTION_TYPE_LZ4 = 4;       // four 4-byte integers

  // ---- Inner package: image header, AES-CTR segment, payload; offsets count from its start.
  static constexpr std::size_t BLOCK_SIZE = 16;
  static constexpr std::size_t PKKVO_HEADER_SIZE = 80;
  static constexpr std::size_t PKKVO_HEADER_AES_CTR_SIZE = 32;
  static constexpr std::size_t CNTR_SIZE = 4;
  static constexpr std::size_t PROGRAMMER_MAX_FNAME = 31;
  static constexpr int PKKVO_FORMAT_VERSION = 1;
  static constexpr std::size_t MINIMAL_FW_SIZE = 256;
  // Images of this length or more are refused by the package writer.
  static constexpr std::size_t PKKVO_MAX_IMAGE_SIZE = 0x400000;

  // Image header fields: offset and width.
  static constexpr std::size_t PKKVO_HEADER_CRC_OFFSET = 0;
  static constexpr std::size_t PKKVO_HEADER_CRC_SIZE = 4;
  static constexpr std::size_t PKKVO_HEADER_BASE_ADDR_OFFSET = 4;
  static constexpr std::size_t PKKVO_HEADER_BASE_ADDR_SIZE = 4;
  static constexpr std::size_t PKKVO_HEADER_SIZE_OFFSET = 8;
  static constexpr std::size_t PKKVO_HEADER_SIZE_SIZE = 4;
  static constexpr std::size_t PKKVO_HEADER_TIMESTAMP_OFFSET = 12;
  static constexpr std::size_t PKKVO_HEADER_TIMESTAMP_SIZE = 8;
  static constexpr std::size_t PKKVO_HEADER_FILENAME_OFFSET = 20;
  static constexpr std::size_t PKKVO_HEADER_FILENAME_SIZE = 32;
  static constexpr std::size_t PKKVO_HEADER_FORMAT_VERSION_OFFSET = 52;
  static constexpr std::size_t PKKVO_HEADER_TYPE_OFFSET = 53;
  static constexpr std::size_t PKKVO_HEADER_OBJ_OFFSET = 54;
  static constexpr std::size_t PKKVO_HEADER_VERSION_APP_OFFSET = 55;
  static constexpr std::size_t PKKVO_HEADER_VERSION_APP_SIZE = 4;
  static constexpr std::size_t PKKVO_HEADER_CHIP_OFFSET = 59;
  static constexpr std::size_t PKKVO_HEADER_FAMILY_OFFSET = 60;
  static constexpr std::size_t PKKVO_HEADER_SE_VERSION_OFFSET = 61;
  static constexpr std::size_t PKKVO_HEADER_SE_VERSION_SIZE = 4;
  static constexpr std::size_t PKKVO_HEADER_RESERVED_OFFSET = 65;
  static constexpr std::size_t PKKVO_HEADER_RESERVED_SIZE = 15;

  // AES-CTR segment fields, as offsets from the start of the inner package.
  static constexpr std::size_t PKKVO_SEGMENT_OFFSET = PKKVO_HEADER_SIZE;
  // CRC-32 of every byte after this field up to the end of the inner package.
  static constexpr std::size_t PKKVO_SEGMENT_CRC_OFFSET = 80;
  static constexpr std::size_t PKKVO_SEGMENT_CRC_SIZE = 4;
  static constexpr std::size_t PKKVO_SEGMENT_HEADER_CRC_OFFSET = 84;
  static constexpr std::size_t PKKVO_SEGMENT_HEADER_CRC_SIZE = 4;
  static constexpr std::size_t PKKVO_SEGMENT_PRODUCT_ID_OFFSET = 88;
  static constexpr std::size_t PKKVO_SEGMENT_PRODUCT_ID_SIZE = 16;
  static constexpr std::size_t PKKVO_PAYLOAD_OFFSET = PKKVO_HEADER_SIZE + PKKVO_HEADER_AES_CTR_SIZE;
  // Smallest inner package a reader accepts: header, segment and one payload block.
  static constexpr std::size_t PKKVO_MIN_SIZE = PKKVO_PAYLOAD_OFFSET + BLOCK_SIZE;

  // LZ4 block header at the start of a compressed payload.
  static constexpr std::size_t LZ4_BLOCK_HEADER_SIZE = 13;
  static constexpr std::size_t LZ4_BLOCK_COMPRESSED_LEN_OFFSET = 0;
  static constexpr std::size_t LZ4_BLOCK_UNCOMPRESSED_LEN_OFFSET = 4;
  static constexpr std::size_t LZ4_BLOCK_UNCOMPRESSED_CRC_OFFSET = 8;
  static constexpr std::size_t LZ4_BLOCK_NEXT_OFFSET = 12;
  // Most bytes one sequence of the writer's LZ4 block may take.
  static constexpr std::size_t LZ4_MAX_SEQUENCE_SIZE = 0x2000;
  // Frame wrapping for readers with only an LZ4 frame decoder.
  static constexpr std::uint32_t LZ4_MAGIC_NUMBER = 0x184D2204;
  static constexpr int LZ4_FLG_FIELD_VERSION_VALUE = 1;
  static constexpr int LZ4_FLG_FIELD_VERSION_SHIFT = 6;
};

}  // namespace kvo
