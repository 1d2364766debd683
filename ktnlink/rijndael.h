// Rijndael, the algorithm of the AES proposal, for every block and key
// length it defines (4, 6 or 8 words); the library uses the 256-bit block
// with the 256-bit key (14 rounds).
//
// One set of tables and one key schedule serve the whole library: one block
// operation at a time. Not constant-time: the rounds are table lookups.
#pragma once

#include <cstdint>

namespace ktn::rijndael {

// Fills the field, S-box and round tables, on the first call only; they
// never change afterwards.
void BuildTables();

// Expands key (4*Nk bytes) into the library's key schedule for blocks of
// Nb words, forward and inverse round keys. Nb and Nk MUST each be 4, 6 or
// 8 (other values change nothing). Builds the tables if needed. The key is
// read whole before anything is written. When the schedule in place is
// already that of this key and these lengths, it is kept as it is.
void ExpandKey(int Nb, int Nk, const uint8_t* key);

// Clears the key schedule, whose first words are the key itself, so that no
// key stays in the library's memory after the transaction that used it.
// The next block operation before another expansion leaves its block as it
// is.
void WipeKeySchedule();

// One block of 4*Nb bytes in place, under the current key schedule; before
// the first expansion the block is left as it is.
void EncryptBlock(uint8_t* block);
void DecryptBlock(uint8_t* block);

// The exported block function: ExpandKey(8, 8, key), then encrypts the
// 32-byte block when direction's low byte is nonzero, else decrypts it.
// block and key may be the same 32 bytes.
void Block256(uint8_t* block, const uint8_t* key, int32_t direction);

}  // namespace ktn::rijndael
