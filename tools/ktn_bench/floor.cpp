// The floor transactions of ktn_bench.
#include "tools/ktn_bench/floor.h"

#include "common/win32_handles.h"
#include <objbase.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "common/hex.h"
#include "ktnlink/framing.h"
#include "ktnlink/request_message.h"
#include "ktnlink/text_cipher.h"

namespace ktn::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool ReceiveKey(SOCKET s, std::array<uint8_t, 2048>& key, std::size_t& length) {
  length = 0;
  std::size_t wanted = 20;  // the blob's header, then what it announces
  while (length < wanted) {
    const int got = recv(s, reinterpret_cast<char*>(key.data()) + length,
                         static_cast<int>(key.size() - length), 0);
    if (got <= 0) return false;
    length += static_cast<std::size_t>(got);
    if (length >= 16) {
      const uint32_t bits = ServerKeyBits(std::span(key).first(length));
      wanted = std::min<std::size_t>(kKeyBlobHeaderLength + bits / 8, key.size());
    }
  }
  return true;
}

bool AcquireFloorContext(FloorContext context, platform::UniqueCryptProvider& provider) {
  if (context == FloorContext::kVerifyOnly) {
    return CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                                CRYPT_VERIFYCONTEXT);
  }
  return CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
         CryptAcquireContextA(provider.put(), nullptr, nullptr, PROV_RSA_FULL, 0);
}

}  // namespace

FloorMaterial MakeFloorMaterial() {
  const TransactionRequest request = BenchRequest();
  std::array<char, kMessageBufferSize> message{};
  EncodeRequest(request, message);
  FloorMaterial material;
  material.keyText = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
  std::array<char, kTextCipherBufferSize> part{};
  TextCipher(message.data(), material.keyText, 1, part);
  material.messagePart = part.data();
  return material;
}

bool FloorTransaction(uint16_t port, const FloorMaterial& material, FloorContext context,
                      FloorPhases& phases) {
  const auto start = Clock::now();
  platform::UniqueSocket s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (!s || connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  if (send(s.get(), kKeyRequest.data(), static_cast<int>(kKeyRequest.size()), 0) !=
      static_cast<int>(kKeyRequest.size())) {
    return false;
  }
  std::array<uint8_t, 2048> key{};
  std::size_t keyLength = 0;
  if (!ReceiveKey(s.get(), key, keyLength)) return false;
  const auto keyed = Clock::now();

  GUID guid{};
  CoCreateGuid(&guid);
  std::array<wchar_t, 39> wide{};
  StringFromGUID2(guid, wide.data(), static_cast<int>(wide.size()));
  std::array<char, 256> sessionKey{};
  WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, sessionKey.data(),
                      static_cast<int>(sessionKey.size() - 1), nullptr, nullptr);
  // The session key whose message part was made beforehand.
  std::copy(material.keyText.begin(), material.keyText.end(), sessionKey.begin());

  DWORD rsaLength = static_cast<DWORD>(material.keyText.size());
  {
    platform::UniqueCryptProvider provider;
    if (!AcquireFloorContext(context, provider)) return false;
    platform::UniqueCryptKey imported;
    if (!CryptImportKey(provider.get(), key.data(), static_cast<DWORD>(keyLength), 0, 0,
                        imported.put()) ||
        !CryptEncrypt(imported.get(), 0, TRUE, 0, reinterpret_cast<BYTE*>(sessionKey.data()),
                      &rsaLength, static_cast<DWORD>(sessionKey.size()))) {
      return false;
    }
  }

  const auto encrypted = Clock::now();
  std::string envelope;
  envelope.reserve(2 * rsaLength + material.messagePart.size() + 2);
  envelope += hex::Encode({reinterpret_cast<const uint8_t*>(sessionKey.data()), rsaLength});
  envelope += '&';
  envelope += material.messagePart;
  envelope += '\x03';
  if (send(s.get(), envelope.data(), static_cast<int>(envelope.size()), 0) !=
      static_cast<int>(envelope.size())) {
    return false;
  }
  std::array<char, 4096> reply;
  std::size_t received = 0;
  for (int got; (got = recv(s.get(), reply.data(), static_cast<int>(reply.size()), 0)) > 0;) {
    received += static_cast<std::size_t>(got);
  }
  const auto end = Clock::now();
  phases.keyMs = Milliseconds(keyed - start);
  phases.cryptoMs = Milliseconds(encrypted - keyed);
  phases.replyMs = Milliseconds(end - encrypted);
  return received > 0;
}

platform::UniqueModule KeepProviderLoaded() {
  std::array<char, MAX_PATH> folder{};
  const UINT length = GetSystemDirectoryA(folder.data(), static_cast<UINT>(folder.size()));
  if (length == 0 || length >= folder.size()) return {};
  return platform::UniqueModule(
      LoadLibraryA((std::string(folder.data(), length) + "\\rsaenh.dll").c_str()));
}

}  // namespace ktn::bench
