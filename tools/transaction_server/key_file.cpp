// Making, writing and loading the simulator's key pair through CryptoAPI.
#include "tools/transaction_server/key_file.h"

#include "common/win32_handles.h"

#include <vector>

#include "tools/transaction_server/server.h"

namespace ktn::sim {
namespace {

// Larger than the private blob of a 4096-bit pair (20 + 9 * 4096 / 16).
constexpr DWORD kLongestKeyFile = 16 * 1024;

bool IsKeyLength(DWORD bits) { return bits == 512 || bits == 1024 || bits == 2048 || bits == 4096; }

// A platform call's failure as text, read before anything else can change it.
std::string Failure(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// One blob of the key, exported as type.
bool ExportKey(HCRYPTKEY key, DWORD type, std::vector<BYTE>& blob) {
  DWORD length = 0;
  if (!CryptExportKey(key, 0, type, 0, nullptr, &length)) return false;
  blob.resize(length);
  if (!CryptExportKey(key, 0, type, 0, blob.data(), &length)) return false;
  blob.resize(length);
  return true;
}

// The access list of a file that only the user running this process may
// read, write or delete; it takes no entries from its folder.
class OwnerOnlyFileSecurity {
 public:
  OwnerOnlyFileSecurity() {
    platform::UniqueKernelHandle token;
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
      return;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // The list's header and one entry whose SID replaces its last field.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    ok_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
          AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                              sid) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.lpSecurityDescriptor = &descriptor_;
  }
  OwnerOnlyFileSecurity(const OwnerOnlyFileSecurity&) = delete;
  OwnerOnlyFileSecurity& operator=(const OwnerOnlyFileSecurity&) = delete;

  // Null when the list could not be made: the file then gets its folder's.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<BYTE> user_;  // TOKEN_USER and the SID it points into
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{sizeof attributes_, nullptr, FALSE};
  bool ok_ = false;
};

enum class Written { kYes, kExists, kFailed };

// Writes bytes into a new file at path, for its owner only. kExists: a
// file was there (another simulator may just have made it).
Written WriteNewKeyFile(const std::string& path, const std::vector<BYTE>& bytes,
                        std::string& error) {
  {
    OwnerOnlyFileSecurity security;
    const platform::UniqueKernelHandle file =
        platform::FileHandle(CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      if (GetLastError() == ERROR_FILE_EXISTS) return Written::kExists;
      error = Failure(("creating " + path).c_str());
      return Written::kFailed;
    }
    DWORD written = 0;
    if (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(file.get())) {
      return Written::kYes;
    }
    error = Failure(("writing " + path).c_str());
  }
  // A cut key file would be refused at every later start: none is left.
  DeleteFileA(path.c_str());
  return Written::kFailed;
}

// Makes a pair of bits and writes its private blob into a new file at path.
Written MakeKeyFile(const std::string& path, int bits, std::string& error) {
  ServerKey key;
  std::vector<BYTE> blob;
  if (!MakeKeyPair(bits, key) || !ExportKey(key.key.get(), PRIVATEKEYBLOB, blob)) {
    error = Failure("making the key pair");
    return Written::kFailed;
  }
  const Written written = WriteNewKeyFile(path, blob, error);
  SecureZeroMemory(blob.data(), blob.size());
  return written;
}

// The file's bytes, at most kLongestKeyFile; false when it cannot be read.
bool ReadKeyFile(const std::string& path, std::vector<BYTE>& bytes, std::string& error) {
  const platform::UniqueKernelHandle file = platform::FileHandle(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) {
    error = Failure(("opening " + path).c_str());
    return false;
  }
  bytes.resize(kLongestKeyFile + 1);
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) {
    error = Failure(("reading " + path).c_str());
    return false;
  }
  bytes.resize(got);
  if (got > kLongestKeyFile) {
    error = path + " is longer than any key pair";
    return false;
  }
  return true;
}

// Imports the private blob into out and gives out its public blob.
bool ImportKeyPair(const std::vector<BYTE>& bytes, const std::string& path, ServerKey& out,
                   std::string& error) {
  const std::string refused = path + " holds no key pair of 512, 1024, 2048 or 4096 bits";
  if (bytes.size() < sizeof(BLOBHEADER) ||
      reinterpret_cast<const BLOBHEADER*>(bytes.data())->bType != PRIVATEKEYBLOB) {
    error = refused;
    return false;
  }
  if (!CryptAcquireContextA(out.provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    error = Failure("acquiring a context");
    return false;
  }
  if (!CryptImportKey(out.provider.get(), bytes.data(), static_cast<DWORD>(bytes.size()), 0, 0,
                      out.key.put())) {
    error = refused;
    return false;
  }
  ALG_ID algorithm = 0;
  DWORD bits = 0;
  DWORD size = sizeof algorithm;
  const bool described =
      CryptGetKeyParam(out.key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&algorithm), &size, 0) &&
      (size = sizeof bits,
       CryptGetKeyParam(out.key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0));
  std::vector<BYTE> blob;
  if (!described || algorithm != CALG_RSA_KEYX || !IsKeyLength(bits) ||
      !ExportKey(out.key.get(), PUBLICKEYBLOB, blob)) {
    error = refused;
    return false;
  }
  out.blob.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
  out.bits = static_cast<int>(bits);
  return true;
}

}  // namespace

bool MakeKeyPair(int bits, ServerKey& out) {
  if (!CryptAcquireContextA(out.provider.put(), nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    return false;
  }
  if (!CryptGenKey(out.provider.get(), AT_KEYEXCHANGE,
                   static_cast<DWORD>(bits) << 16 | CRYPT_EXPORTABLE, out.key.put())) {
    return false;
  }
  std::vector<BYTE> blob;
  if (!ExportKey(out.key.get(), PUBLICKEYBLOB, blob)) return false;
  out.blob.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
  out.bits = bits;
  return true;
}

bool LoadOrMakeKeyFile(const std::string& path, int bits, ServerKey& out, KeyFileOutcome& outcome,
                       std::string& error) {
  outcome = KeyFileOutcome::kLoaded;
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    const Written written = MakeKeyFile(path, bits, error);
    if (written == Written::kFailed) return false;
    if (written == Written::kYes) outcome = KeyFileOutcome::kMade;
  }
  std::vector<BYTE> bytes;
  const bool loaded = ReadKeyFile(path, bytes, error) && ImportKeyPair(bytes, path, out, error);
  SecureZeroMemory(bytes.data(), bytes.size());
  return loaded;
}

}  // namespace ktn::sim
