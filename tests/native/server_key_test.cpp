// Which server keys the exchange accepts: the check over the blob bytes,
// with the hostile keys seen in the field and their neighbours.
#include "ktnlink/server_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ktn {
namespace {

// A PUBLICKEYBLOB as the platform lays it out: BLOBHEADER, RSAPUBKEY, then
// bitLength / 8 modulus bytes, least significant first. The modulus is odd
// with its top bit set unless a case changes it.
std::vector<uint8_t> Blob(uint32_t bitLength, uint32_t exponent = 65537) {
  std::vector<uint8_t> blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'};
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(uint8_t(bitLength >> shift));
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(uint8_t(exponent >> shift));
  const std::size_t modulusLength = (bitLength + 7) / 8;
  for (std::size_t i = 0; i < modulusLength; ++i) blob.push_back(uint8_t(0x5B + 2 * i));
  if (modulusLength > 0) {
    blob[kKeyBlobHeaderLength] |= 0x01;
    blob.back() |= 0x80;
  }
  return blob;
}

std::vector<uint8_t> WithModulus(std::vector<uint8_t> blob, uint8_t fill, uint8_t lowest) {
  std::fill(blob.begin() + kKeyBlobHeaderLength, blob.end(), fill);
  blob[kKeyBlobHeaderLength] = lowest;
  return blob;
}

TEST(ServerKeyCheck, AcceptsOnlyKeysThatCanHideTheSessionKey) {
  struct Case {
    std::string what;
    std::vector<uint8_t> blob;
    bool usable;
  };
  std::vector<uint8_t> evenModulus = Blob(2048);
  evenModulus[kKeyBlobHeaderLength] &= 0xFE;
  std::vector<uint8_t> topBitClear = Blob(2048);
  topBitClear.back() = 0x7F;
  std::vector<uint8_t> privateBlob = Blob(2048);
  privateBlob[0] = 0x07;
  std::vector<uint8_t> privateMagic = Blob(2048);
  privateMagic[11] = '2';
  std::vector<uint8_t> oneByteShort = Blob(2048);
  oneByteShort.pop_back();
  std::vector<uint8_t> trailing = Blob(2048);
  trailing.insert(trailing.end(), {1, 2, 3});
  const std::vector<uint8_t> header(Blob(0));

  const Case cases[] = {
      {"2048 bits, exponent 65537", Blob(2048), true},
      {"bit length 0, no modulus", header, false},
      {"modulus 0", WithModulus(Blob(2048), 0x00, 0x00), false},
      {"modulus 1", WithModulus(Blob(2048), 0x00, 0x01), false},
      {"exponent 0", Blob(2048, 0), false},
      {"exponent 1", Blob(2048, 1), false},
      {"exponent 2", Blob(2048, 2), false},
      {"exponent 3", Blob(2048, 3), true},
      {"exponent 65536", Blob(2048, 65536), false},
      {"512 bits", Blob(512), false},
      {"1016 bits", Blob(1016), false},
      {"1023 bits", Blob(1023), false},
      {"1024 bits", Blob(1024), true},
      {"1032 bits", Blob(1032), true},
      {"4096 bits", Blob(4096), true},
      {"4097 bits", Blob(4097), false},
      {"4104 bits", Blob(4104), false},
      {"even modulus", evenModulus, false},
      {"modulus shorter than its bit length", topBitClear, false},
      {"private key type", privateBlob, false},
      {"private key magic", privateMagic, false},
      {"one modulus byte missing", oneByteShort, false},
      {"the header only", std::vector<uint8_t>(header.begin(), header.begin() + 19), false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::span<const uint8_t> usable = UsableServerKey(c.blob);
    EXPECT_EQ(!usable.empty(), c.usable);
    if (c.usable) {
      EXPECT_EQ(usable.data(), c.blob.data());
      EXPECT_EQ(usable.size(), c.blob.size());
    }
  }
  // Bytes after the blob are not part of it.
  const std::span<const uint8_t> usable = UsableServerKey(trailing);
  EXPECT_EQ(usable.size(), trailing.size() - 3);
}

// The reader takes no more than its capacity, however much is offered.
TEST(ServerKeyReader, TakesAtMostItsCapacity) {
  ServerKeyReader reader;
  const std::string bytes(kServerKeyCapacity + 10, '\x06');
  EXPECT_EQ(reader.Feed(bytes), kServerKeyCapacity);
  EXPECT_EQ(reader.room(), 0u);
  EXPECT_FALSE(reader.NeedsMore());
  EXPECT_EQ(reader.Feed("more"), 0u);
  EXPECT_EQ(reader.received().size(), kServerKeyCapacity);
}

}  // namespace
}  // namespace ktn
