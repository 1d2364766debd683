// The framing of the server's answers and of the envelope. Each answer is
// fed to its reader whole, one byte at a time, in segments and with
// trailing data: it must be whole exactly when its last byte is in,
// whatever follows, and read the same however it was cut.
#include "ktnlink/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"
#include "tools/sample_request.h"

namespace ktn {
namespace {

constexpr std::string_view kSessionKey = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// --- The server's key --------------------------------------------------

// A PUBLICKEYBLOB as the platform lays it out: BLOBHEADER, RSAPUBKEY, then
// bitLength / 8 modulus bytes.
std::vector<uint8_t> PublicKeyBlob(uint32_t bitLength) {
  std::vector<uint8_t> blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'};
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(uint8_t(bitLength >> shift));
  blob.insert(blob.end(), {0x01, 0x00, 0x01, 0x00});
  for (uint32_t i = 0; i < bitLength / 8; ++i) blob.push_back(uint8_t(0x5A + i));
  return blob;
}

bool KeyNeedsMore(std::span<const uint8_t> bytes) {
  ServerKeyReader reader;
  reader.Feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return reader.NeedsMore();
}

// The number of bytes after which the reading stops, fed one at a time to
// one reader.
std::size_t KeyBytesRead(const std::vector<uint8_t>& bytes) {
  ServerKeyReader reader;
  std::size_t fed = 0;
  while (fed < bytes.size() && reader.NeedsMore()) {
    reader.Feed({reinterpret_cast<const char*>(&bytes[fed]), 1});
    ++fed;
  }
  return fed;
}

TEST(KeyBlobFraming, WholeAtTheAnnouncedLengthFedAnyWay) {
  for (const uint32_t bits : {0u, 512u, 1024u, 2048u, 4096u, 4100u}) {
    SCOPED_TRACE(bits);
    const std::vector<uint8_t> blob = PublicKeyBlob(bits);
    ASSERT_EQ(blob.size(), kKeyBlobHeaderLength + bits / 8);
    EXPECT_FALSE(KeyNeedsMore(blob));
    EXPECT_EQ(KeyBytesRead(blob), blob.size());

    std::vector<uint8_t> trailing = blob;
    trailing.insert(trailing.end(), {0x06, 0x02, 0x00, 0x00});
    EXPECT_FALSE(KeyNeedsMore(trailing));
    EXPECT_EQ(KeyBytesRead(trailing), blob.size());
  }
  EXPECT_TRUE(KeyNeedsMore({}));
}

TEST(KeyBlobFraming, StopsWhereTheBytesCannotBeAPublicKeyBlob) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::size_t read;  // where the one-byte feeding stops
  };
  std::vector<uint8_t> privateMagic = PublicKeyBlob(2048);
  privateMagic[11] = '2';
  std::vector<uint8_t> privateType = PublicKeyBlob(2048);
  privateType[0] = 0x07;
  std::string text = "no key here, sorry";
  const Case cases[] = {
      {"text", std::vector<uint8_t>(text.begin(), text.end()), 1},
      {"private key type", privateType, 1},
      {"private key magic", privateMagic, 12},
      // Announces more than the key buffer holds: read until it is full.
      {"16384 bits", PublicKeyBlob(16384), kServerKeyCapacity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KeyBytesRead(c.bytes), c.read);
  }
}

// --- The reply ---------------------------------------------------------

// A type-1 reply whose ETX lands at etxOffset of its block: the message
// field is padded to place it. The LRC follows the ETX.
std::string ReplyText(std::size_t blocks, std::size_t etxOffset) {
  const std::string head =
      "\x02T\x1C"
      "0\x1C";
  const std::string tail =
      "\x1C"
      "1234\x1C"
      "7\x1C"
      "a\x1C"
      "b\x1CT\x03";
  const std::size_t throughEtx = 32 * (blocks - 1) + etxOffset + 1;
  std::string message = "Approved";
  message.resize(throughEtx - head.size() - tail.size(), '.');
  std::string text = head + message + tail;
  char lrc = static_cast<char>(ComputeLRC(text));
  if (lrc == 0) {  // a zero LRC would end the text; change a filler byte
    text[head.size() + 1] = 'X';
    lrc = static_cast<char>(ComputeLRC(text));
  }
  return text + lrc;
}

std::string Encrypt(std::string_view text, std::string_view key = kSessionKey) {
  std::array<char, kTextCipherBufferSize> out{};
  TextCipher(text, key, 1, out);
  return std::string(out.data());
}

bool ReplyNeedsMore(std::string_view received, std::string_view key = kSessionKey) {
  ReplyReader reader(key);
  reader.Feed(received);
  return reader.NeedsMore();
}

// The number of characters after which the reading stops, fed one at a
// time to one reader.
std::size_t ReplyBytesRead(std::string_view received, std::string_view key = kSessionKey) {
  ReplyReader reader(key);
  std::size_t fed = 0;
  while (fed < received.size() && reader.NeedsMore()) reader.Feed(received.substr(fed++, 1));
  return fed;
}

// What the text cipher's decryption makes of the same characters.
std::string Decrypted(std::string_view received, std::string_view key = kSessionKey) {
  std::array<char, kTextCipherBufferSize> out{};
  TextCipher(received, key, 0, out);
  return out.data();
}

// The reader's text after received was fed in segments of the given size.
std::string ReadInSegments(std::string_view received, std::size_t segment,
                           std::size_t* blocks = nullptr) {
  ReplyReader reader(kSessionKey);
  for (std::size_t pos = 0; pos < received.size(); pos += segment) {
    reader.Feed(received.substr(pos, segment));
  }
  std::string text(reader.Text());
  if (blocks != nullptr) *blocks = reader.blocksDecrypted();
  return text;
}

TEST(ReplyFraming, WholeAtItsLastBlockFedAnyWay) {
  struct Case {
    std::size_t blocks;
    std::size_t etxOffset;
  };
  // The ETX first, next to last and last in its block (the LRC then opens
  // a block of its own), in short and long replies.
  const Case cases[] = {{2, 0}, {2, 17}, {2, 30}, {2, 31}, {3, 31}, {40, 0}, {40, 31}, {62, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, ETX at " << c.etxOffset);
    const std::string text = ReplyText(c.blocks, c.etxOffset);
    const std::string hex = Encrypt(text);
    ASSERT_EQ(hex.size(), 64 * (c.blocks + (c.etxOffset == 31 ? 1 : 0)));

    EXPECT_FALSE(ReplyNeedsMore(hex));
    EXPECT_EQ(ReplyBytesRead(hex), hex.size());

    std::string lower = hex;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(ReplyBytesRead(lower), hex.size());

    // Trailing data, a part of a block or a whole one, does not delay it,
    // and the text read is the text cipher's, trailing data included.
    for (const std::string& trailing : {std::string("\r\n"), hex.substr(0, 64)}) {
      EXPECT_FALSE(ReplyNeedsMore(hex + trailing));
      EXPECT_EQ(ReplyBytesRead(hex + trailing), hex.size());
      EXPECT_EQ(ReadInSegments(hex + trailing, hex.size() + trailing.size()),
                Decrypted(hex + trailing));
    }
    EXPECT_EQ(ReadInSegments(hex, hex.size()), text);
  }
}

// Each block is decrypted once, as it completes, however the reply is cut;
// the text is the same byte for byte.
TEST(ReplyFraming, EachBlockDecryptedOnceHoweverTheReplyIsCut) {
  const std::string text = ReplyText(20, 9);
  const std::string hex = Encrypt(text);
  ASSERT_EQ(hex.size(), 20u * 64);
  for (const std::size_t segment :
       {hex.size(), std::size_t{64}, std::size_t{100}, std::size_t{1}}) {
    SCOPED_TRACE(segment);
    std::size_t blocks = 0;
    EXPECT_EQ(ReadInSegments(hex, segment, &blocks), text);
    EXPECT_EQ(blocks, 20u);
  }
  // A last block cut short, odd characters included, reads as the text
  // cipher reads it: completed with zero bytes, once.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{33}, std::size_t{63}}) {
    SCOPED_TRACE(cut);
    const std::string partial = hex.substr(0, hex.size() - cut);
    std::size_t blocks = 0;
    EXPECT_EQ(ReadInSegments(partial, 7, &blocks), Decrypted(partial));
    EXPECT_EQ(blocks, 20u);
  }
}

TEST(ReplyFraming, OnlyTheKeyBlockOfTheKeyTextCounts) {
  const std::string hex = Encrypt(ReplyText(2, 5));
  std::string longer(kSessionKey.substr(0, 32));
  longer += "-anything after the key block";
  EXPECT_FALSE(ReplyNeedsMore(hex, longer));
  EXPECT_TRUE(ReplyNeedsMore(hex.substr(0, 64), longer));
}

TEST(ReplyFraming, StopsAtANulAndWhenTheBufferIsFull) {
  const std::string hex = Encrypt(ReplyText(3, 10));
  // The text ends at the first NUL: nothing after it is read.
  EXPECT_FALSE(ReplyNeedsMore(hex.substr(0, 70) + std::string(1, '\0')));
  EXPECT_FALSE(ReplyNeedsMore(std::string(1, '\0')));
  EXPECT_EQ(ReadInSegments(hex.substr(0, 70) + std::string(1, '\0') + hex.substr(70), 5),
            Decrypted(hex.substr(0, 70)));

  // Blocks without an ETX, as many as the reply buffer holds.
  const std::string noEtx = Encrypt(std::string(kMaxPlainText, 'A'));
  const std::string full = noEtx + noEtx.substr(0, kReplyCapacity - noEtx.size());
  ASSERT_EQ(full.size(), kReplyCapacity);
  EXPECT_TRUE(ReplyNeedsMore(full.substr(0, kReplyCapacity - 1)));
  EXPECT_FALSE(ReplyNeedsMore(full));
  EXPECT_EQ(ReadInSegments(full + "FFFF", 1000), Decrypted(full));
  EXPECT_TRUE(ReplyNeedsMore(""));
}

// --- A reply that holds the request's blocks ---------------------------

// The message part of a posting's request under the session key: 4 blocks.
std::string RequestCipherText() {
  TransactionRequest request = sample::CardRequest("6036001234567890", KTN_TRANSACTION_DEBIT, 5000);
  request.auxText2 = "a text that makes the request 4 blocks long";
  std::array<char, kMessageBufferSize> message{};
  EXPECT_EQ(EncodeRequest(request, message), nullptr);
  return Encrypt(message.data());
}

std::string Block(const std::string& hex, std::size_t n) {
  return hex.substr(n * kHexBlockLength, kHexBlockLength);
}

std::string InLowerCase(std::string hex) {
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

// A block of hex with a pair "0X" written "X" and a character that is no
// digit, which the reader reads as the same byte; "" when it has no such
// pair.
std::string InLoosePairs(std::string block) {
  for (std::size_t at = 0; at < block.size(); at += 2) {
    if (block[at] == '0') {
      block[at] = block[at + 1];
      block[at + 1] = 'g';
      return block;
    }
  }
  return "";
}

// Whatever the request's blocks are made into, wherever they stand, the
// reader finds them; a real reply, which holds other plain text than the
// request, reads as ever.
TEST(ReplyFraming, ARequestBlockAnywhereInTheReplyIsFound) {
  const std::string request = RequestCipherText();
  ASSERT_EQ(request.size(), 4 * kHexBlockLength);
  const std::string replyText = ReplyText(3, 10);
  const std::string reply = Encrypt(replyText);
  std::string loose;
  for (std::size_t n = 0; n < 4 && loose.empty(); ++n) loose = InLoosePairs(Block(request, n));
  ASSERT_FALSE(loose.empty()) << "no request block has a byte below 0x10";
  const struct {
    const char* what;
    std::string received;
    bool holds;
  } cases[] = {
      {"the request whole", request, true},
      {"the request in lower case", InLowerCase(request), true},
      {"its middle blocks swapped",
       Block(request, 0) + Block(request, 2) + Block(request, 1) + Block(request, 3), true},
      {"one request block among the reply's",
       Block(reply, 0) + Block(reply, 1) + Block(request, 2) + Block(reply, 2), true},
      {"a request block after the reply", reply + Block(request, 3), true},
      {"a request block in loose pairs", Block(reply, 0) + loose + Block(reply, 2), true},
      {"a real reply", reply, false},
      {"a real reply in lower case", InLowerCase(reply), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyReader reader(kSessionKey, request);
    reader.Feed(c.received);
    const std::string text(reader.Text());
    EXPECT_EQ(reader.holdsRequestBlock(), c.holds);
    if (!c.holds) {
      EXPECT_EQ(text, replyText);
    }
  }
  // Without the request's cipher text, nothing is the request's.
  ReplyReader unaware(kSessionKey);
  unaware.Feed(request);
  unaware.Text();
  EXPECT_FALSE(unaware.holdsRequestBlock());
}

// --- The envelope ------------------------------------------------------

TEST(Envelope, HexRsaPartAmpersandMessagePartEtxAndNoNul) {
  // A 1024-bit key's RSA part and the message part of a 56-byte message.
  std::vector<uint8_t> rsaPart(128);
  for (std::size_t i = 0; i < rsaPart.size(); ++i) rsaPart[i] = uint8_t(i * 37 + 5);
  rsaPart[0] = 0x00;
  rsaPart[1] = 0x0F;
  rsaPart[2] = 0xA5;
  rsaPart[3] = 0xFF;
  const std::string messagePart = Encrypt(std::string(56, 'm'));
  ASSERT_EQ(messagePart.size(), 128u);

  std::array<char, kEnvelopeCapacity> out;
  out.fill('x');
  ASSERT_EQ(BuildEnvelope(rsaPart, messagePart, out), 386u);
  const std::string_view envelope(out.data(), 386);
  EXPECT_EQ(envelope.substr(0, 8), "000FA5FF");
  for (std::size_t i = 0; i < rsaPart.size(); ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", rsaPart[i]);
    ASSERT_EQ(envelope.substr(2 * i, 2), two) << "byte " << i;
  }
  EXPECT_EQ(envelope[256], '&');
  EXPECT_EQ(envelope.substr(257, 128), messagePart);
  EXPECT_EQ(envelope[385], kETX);
  EXPECT_TRUE(std::all_of(out.begin() + 386, out.end(), [](char c) { return c == '\0'; }));
}

TEST(Envelope, RefusesWhatDoesNotFit) {
  std::array<char, kEnvelopeCapacity> out;
  const std::vector<uint8_t> largest(kMaxRsaPartLength, 0xAB);
  // 1024 + 1 + 3070 + 1 bytes fill the buffer exactly.
  EXPECT_EQ(BuildEnvelope(largest, std::string(3070, 'C'), out), kEnvelopeCapacity);
  EXPECT_EQ(out.back(), kETX);

  for (const auto& [rsaLength, messageLength] :
       {std::pair{kMaxRsaPartLength, std::size_t{3071}},
        std::pair{kMaxRsaPartLength + 1, std::size_t{0}}}) {
    out.fill('x');
    EXPECT_EQ(
        BuildEnvelope(std::vector<uint8_t>(rsaLength, 1), std::string(messageLength, 'C'), out),
        0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return c == '\0'; }));
  }
}

}  // namespace
}  // namespace ktn
