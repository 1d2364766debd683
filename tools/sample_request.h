// The one builder of transaction requests for the tools, the tests and the
// benchmarks: every field of the record set, so that a field added to the
// record is given its value here once and every caller sends it.
#pragma once

#include <cstring>

#include "ktnlink/interface.h"

namespace ktn::sample {

// A request for card (which must outlive the request): type 2 for the text
// read from a card (it holds "="), type 1 for a card number; a balance
// query, or the posting code with amount in cents. Every text that the
// request does not carry is empty; of 15 January 2024, 13:05:09, terminal 1,
// bill type 6, sequence number 1, account type and customer number 0.
// Callers change what they need.
inline TransactionRequest CardRequest(const char* card, int32_t code = KTN_TRANSACTION_BALANCE,
                                      int32_t amount = 0) {
  TransactionRequest r{};
  r.requestType =
      std::strchr(card, '=') != nullptr ? KTN_REQUEST_CARD_TEXT : KTN_REQUEST_CARD_NUMBER;
  r.cardID = card;
  r.accountType = 0;
  r.auxText1 = "";
  r.customerNumber = 0;
  r.transactionCode = code;
  r.auxText2 = "";
  r.date = "20240115";
  r.time = "13:05:09";
  r.auxFlag = 0;
  r.amount = amount;
  r.auxValue = 0;
  r.terminalID = 1;
  r.billType = 6;
  r.auxNumber = 0;
  r.sequenceNumber = 1;
  return r;
}

// The balance query of the card text "1234=5678": a message of 55 bytes
// through its ETX, LRC 0x12.
inline TransactionRequest CardTextBalanceQuery() { return CardRequest("1234=5678"); }

}  // namespace ktn::sample
