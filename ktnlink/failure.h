// The library's own failures: one table of result codes and their texts,
// and the one setter that writes a failure into the caller's response.
// Every other resultCode comes from the server's reply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "ktnlink/interface.h"

namespace ktn {

struct Failure {
  int32_t code;
  std::string_view text;
  // The failing socket call's error number follows the text directly.
  bool appendsErrorNumber;
};

// In the order in which a transaction's checks run.
inline constexpr Failure kInvalidRequestFormat{-10000, "Invalid Request Format.", false};
inline constexpr Failure kInvalidAccountFormat{-10001, "Invalid Account Format.", false};
inline constexpr Failure kConnectionError{-11000, "TCP/IP Socket Connection Error. ", true};
inline constexpr Failure kKeyReceivingFailed{-11011, "RSA Key receiving failed.", false};
inline constexpr Failure kKeyEncryptingFailed{-11012, "RSA Key Encrypting failed.", false};
inline constexpr Failure kSendingFailed{
    -11001, "TCP/IP Socket Error - Sending TO Clearing Terminal.", true};
inline constexpr Failure kReceivingFailed{
    -11002, "TCP/IP Socket Error - Receiving from Clearing Terminal.", true};
inline constexpr Failure kLrcCheckFailed{-11003, "Received response - LRC Check failed.", false};

inline constexpr Failure kLibraryFailures[] = {
    kInvalidRequestFormat, kInvalidAccountFormat, kConnectionError, kKeyReceivingFailed,
    kKeyEncryptingFailed,  kSendingFailed,        kReceivingFailed, kLrcCheckFailed,
};

// The failure's code, and its text (with errorNumber in decimal when the
// failure appends one) cut to the message field and NUL-terminated.
inline void SetFailure(TransactionResponse& response, const Failure& failure, int errorNumber = 0) {
  response.resultCode = failure.code;
  if (failure.appendsErrorNumber) {
    std::snprintf(response.message, sizeof response.message, "%.*s%d",
                  static_cast<int>(failure.text.size()), failure.text.data(), errorNumber);
  } else {
    const std::size_t length = std::min(failure.text.size(), sizeof response.message - 1);
    std::copy_n(failure.text.data(), length, response.message);
    response.message[length] = '\0';
  }
}

// True for the codes in kLibraryFailures.
constexpr bool IsLibraryFailure(int32_t code) {
  return std::any_of(std::begin(kLibraryFailures), std::end(kLibraryFailures),
                     [code](const Failure& f) { return f.code == code; });
}

}  // namespace ktn
