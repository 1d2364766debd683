// Requests that several tests and tools send.
#pragma once

#include "ktnlink/interface.h"

namespace ktn::test {

// A type-2 balance query for the card text "1234=5678" (as a reader gives
// it, with "=") of 15 January 2024, 13:05:09, terminal 1, bill type 6,
// sequence number 1: a message of 55 bytes through its ETX, LRC 0x12. Tests
// change what they need.
inline TransactionRequest CardTextBalanceQuery() {
  TransactionRequest r{};
  r.requestType = KTN_REQUEST_CARD_TEXT;
  r.cardID = "1234=5678";
  r.auxText1 = "";
  r.transactionCode = KTN_TRANSACTION_BALANCE;
  r.auxText2 = "";
  r.date = "20240115";
  r.time = "13:05:09";
  r.terminalID = 1;
  r.billType = 6;
  r.sequenceNumber = 1;
  return r;
}

// The same query as a type-1 request for card, which must outlive the
// request.
inline TransactionRequest BalanceQuery(const char* card) {
  TransactionRequest r = CardTextBalanceQuery();
  r.requestType = KTN_REQUEST_CARD_NUMBER;
  r.cardID = card;
  return r;
}

}  // namespace ktn::test
