// The library's own failures: one table of result codes and their texts,
// and the one setter that writes a failure into the caller's response.
// Every other resultCode comes from the server's reply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "ktnlink/interface.h"

namespace ktn {

// Whether anything that could move money may have reached the server
// when a transaction ends with the failure: a posting that ends so may
// have been booked, and is in doubt.
enum class Reach {
  kNothingSent,     // nothing that could move money reached the server
  kMayHaveReached,  // the request may have reached it, and been booked
};

struct Failure {
  int32_t code;
  std::string_view text;
  // The failing socket call's error number follows the text directly.
  bool appendsErrorNumber;
  Reach reach;
};

// In the order in which a transaction's checks run.
// Up to the key, only the key request has gone out. From the first byte of
// the envelope on, the server may hold the request: a send that failed part
// way, a reply lost, cut off or corrupted (a server that closes the
// connection without replying gives -11003, one that resets it -11002).
inline constexpr Failure kInvalidRequestFormat{
    KTN_INVALID_REQUEST_FORMAT, "Invalid Request Format.", false, Reach::kNothingSent};
inline constexpr Failure kInvalidAccountFormat{
    KTN_INVALID_ACCOUNT_FORMAT, "Invalid Account Format.", false, Reach::kNothingSent};
inline constexpr Failure kConnectionError{KTN_CONNECTION_ERROR, "TCP/IP Socket Connection Error. ",
                                          true, Reach::kNothingSent};
inline constexpr Failure kKeyReceivingFailed{KTN_KEY_RECEIVING_FAILED, "RSA Key receiving failed.",
                                             false, Reach::kNothingSent};
inline constexpr Failure kKeyEncryptingFailed{
    KTN_KEY_ENCRYPTING_FAILED, "RSA Key Encrypting failed.", false, Reach::kNothingSent};
inline constexpr Failure kSendingFailed{KTN_SENDING_FAILED,
                                        "TCP/IP Socket Error - Sending TO Clearing Terminal.", true,
                                        Reach::kMayHaveReached};
inline constexpr Failure kReceivingFailed{KTN_RECEIVING_FAILED,
                                          "TCP/IP Socket Error - Receiving from Clearing Terminal.",
                                          true, Reach::kMayHaveReached};
inline constexpr Failure kLrcCheckFailed{
    KTN_LRC_CHECK_FAILED, "Received response - LRC Check failed.", false, Reach::kMayHaveReached};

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

// The row of failures with code, or null when none has it.
template <std::size_t N>
constexpr const Failure* FindFailure(const Failure (&failures)[N], int32_t code) {
  const auto found = std::find_if(std::begin(failures), std::end(failures),
                                  [code](const Failure& f) { return f.code == code; });
  return found != std::end(failures) ? found : nullptr;
}

// True for the codes in kLibraryFailures.
constexpr bool IsLibraryFailure(int32_t code) {
  return FindFailure(kLibraryFailures, code) != nullptr;
}

}  // namespace ktn
