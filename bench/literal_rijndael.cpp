// A literal reading of the block function: field, S-box and round tables
// built on every call, the forward and inverse key schedules expanded on
// every call (InvMixColumns through the field product), rounds driven by
// run-time ShiftRows index tables. Correct, and deliberately plain.
#include "literal_rijndael.h"

#include <algorithm>

namespace ktn::bench {
namespace {

// The tables depend on one another: antilog and log give the field product, from which the S-boxes
// and then forward and inverse are made. A forward or inverse entry is the four-byte column that
// one input byte contributes; Crypt rotates it for the other three byte positions.
struct Tables {
  uint8_t antilog[256];
  uint8_t log[256];
  uint8_t sbox[256];
  uint8_t inverseSbox[256];
  uint32_t rc[30];
  uint32_t forward[256];
  uint32_t inverse[256];
};

// Sizes are in 32-bit words. The index arrays hold three source columns per state column, 3 * 8 =
// 24, and a key array holds 8 words for each of 15 round keys, 120 in all.
struct Schedule {
  int Nb, Nk, Nr;
  uint8_t fi[24];
  uint8_t ri[24];
  uint32_t fkey[120];
  uint32_t rkey[120];
};

// Both objects are shared by the functions below and rewritten on each LiteralBlock256 call, so
// two calls must not overlap.
Tables tables;
Schedule schedule;

// Doubles a in the field; a bit shifted out is folded back with 0x1B, so 0x80 gives 0x1B.
uint8_t Xtime(uint8_t a) {
  uint8_t b = static_cast<uint8_t>(a << 1);
  if (a & 0x80) b ^= 0x1B;
  return b;
}

// Adds logarithms to base 3; zero has none and is handled first. For 2 and 3, 25 + 1 = 26, and
// antilog[26] is 6.
uint8_t Product(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return tables.antilog[(tables.log[a] + tables.log[b]) % 255];
}

uint8_t Rotate(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

uint32_t Rotate8(uint32_t x) { return (x << 8) | (x >> 24); }
uint32_t Rotate16(uint32_t x) { return (x << 16) | (x >> 16); }
uint32_t Rotate24(uint32_t x) { return (x << 24) | (x >> 8); }

// Byte 0 goes to the low end whatever the host's byte order. The rotations and shifts in Crypt and
// ExpandKey rely on this.
uint32_t Pack(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void Unpack(uint32_t a, uint8_t* b) {
  b[0] = static_cast<uint8_t>(a);
  b[1] = static_cast<uint8_t>(a >> 8);
  b[2] = static_cast<uint8_t>(a >> 16);
  b[3] = static_cast<uint8_t>(a >> 24);
}

uint32_t SubWord(uint32_t a) {
  uint8_t b[4];
  Unpack(a, b);
  for (uint8_t& x : b) x = tables.sbox[x];
  return Pack(b);
}

uint32_t InvMixColumns(uint32_t x) {
  uint8_t b[4], m[4];
  Unpack(x, b);
  for (int i = 0; i < 4; ++i) {
    m[i] = Product(0x0E, b[i]) ^ Product(0x0B, b[(i + 1) % 4]) ^ Product(0x0D, b[(i + 2) % 4]) ^
           Product(0x09, b[(i + 3) % 4]);
  }
  return Pack(m);
}

void BuildTables() {
  tables.antilog[0] = 1;
  tables.antilog[1] = 3;
  tables.log[0] = 0;
  tables.log[3] = 1;
  for (int i = 2; i < 256; ++i) {
    // a ^ Xtime(a) is 3 * a, so the entries are successive powers of 3: 1, 3, 5. At i = 255 the
    // power is 1 again, which sets log[1] to 255; the remainder in Product allows for that.
    tables.antilog[i] = tables.antilog[i - 1] ^ Xtime(tables.antilog[i - 1]);
    tables.log[tables.antilog[i]] = static_cast<uint8_t>(i);
  }
  tables.sbox[0] = 0x63;
  tables.inverseSbox[0x63] = 0;
  for (int v = 1; v < 256; ++v) {
    // u is the field inverse of v. Zero has none, hence its entries set by hand above. For v = 1,
    // u is 1 and s is 0x1F ^ 0x63 = 0x7C.
    const uint8_t u = tables.antilog[255 - tables.log[v]];
    const uint8_t s = u ^ Rotate(u, 1) ^ Rotate(u, 2) ^ Rotate(u, 3) ^ Rotate(u, 4) ^ 0x63;
    tables.sbox[v] = s;
    tables.inverseSbox[s] = static_cast<uint8_t>(v);
  }
  tables.rc[0] = 1;
  for (int i = 1; i < 30; ++i) tables.rc[i] = Xtime(static_cast<uint8_t>(tables.rc[i - 1]));
  for (int v = 0; v < 256; ++v) {
    const uint8_t s = tables.sbox[v];
    // Column for the forward rounds: v = 0 has s = 0x63 and packs to 0xA56363C6.
    uint8_t b[4] = {Product(0x02, s), s, s, Product(0x03, s)};
    tables.forward[v] = Pack(b);
    const uint8_t t = tables.inverseSbox[v];
    uint8_t d[4] = {Product(0x0E, t), Product(0x09, t), Product(0x0D, t), Product(0x0B, t)};
    tables.inverse[v] = Pack(d);
  }
}

void ExpandKey(int Nb, int Nk, const uint8_t* key) {
  schedule.Nb = Nb;
  schedule.Nk = Nk;
  schedule.Nr = 6 + std::max(Nb, Nk);
  // ShiftRows distances for rows 1 to 3, which widen for an 8-column block. Column 0 then reads
  // columns 1, 3 and 4 through fi, and 7, 5 and 4 through ri. Adding Nb before subtracting keeps
  // the remainder from going negative.
  const int C1 = 1;
  const int C2 = Nb < 8 ? 2 : 3;
  const int C3 = Nb < 8 ? 3 : 4;
  for (int j = 0; j < Nb; ++j) {
    schedule.fi[3 * j] = static_cast<uint8_t>((j + C1) % Nb);
    schedule.fi[3 * j + 1] = static_cast<uint8_t>((j + C2) % Nb);
    schedule.fi[3 * j + 2] = static_cast<uint8_t>((j + C3) % Nb);
    schedule.ri[3 * j] = static_cast<uint8_t>((Nb + j - C1) % Nb);
    schedule.ri[3 * j + 1] = static_cast<uint8_t>((Nb + j - C2) % Nb);
    schedule.ri[3 * j + 2] = static_cast<uint8_t>((Nb + j - C3) % Nb);
  }
  const int N = Nb * (schedule.Nr + 1);
  uint32_t* w = schedule.fkey;
  for (int i = 0; i < Nk; ++i) w[i] = Pack(key + 4 * i);
  for (int j = Nk, k = 0; j < N; j += Nk, ++k) {
    // The first word of each Nk-word group mixes in the rotated, substituted previous word and a
    // round constant; the others chain from their neighbour. Keys longer than 6 words substitute
    // once more at the fifth word. The i + j < N tests stop a last group that would run past the
    // schedule.
    w[j] = w[j - Nk] ^ SubWord(Rotate24(w[j - 1])) ^ tables.rc[k];
    if (Nk <= 6) {
      for (int i = 1; i < Nk && i + j < N; ++i) w[i + j] = w[i + j - Nk] ^ w[i + j - 1];
    } else {
      for (int i = 1; i < 4 && i + j < N; ++i) w[i + j] = w[i + j - Nk] ^ w[i + j - 1];
      if (j + 4 < N) w[j + 4] = w[j + 4 - Nk] ^ SubWord(w[j + 3]);
      for (int i = 5; i < Nk && i + j < N; ++i) w[i + j] = w[i + j - Nk] ^ w[i + j - 1];
    }
  }
  uint32_t* d = schedule.rkey;
  // Decryption takes the round keys in reverse. The outer two are copied unchanged; the inner ones
  // pass through InvMixColumns because the inverse table mixes columns before the round key is
  // added.
  for (int j = 0; j < Nb; ++j) {
    d[N - Nb + j] = w[j];
    d[j] = w[N - Nb + j];
  }
  for (int r = 1; r < schedule.Nr; ++r) {
    for (int j = 0; j < Nb; ++j) d[(schedule.Nr - r) * Nb + j] = InvMixColumns(w[r * Nb + j]);
  }
}

void Crypt(uint8_t* buffer, const uint32_t* keys, const uint8_t* index, const uint32_t* table,
           const uint8_t* sbox) {
  const int Nb = schedule.Nb;
  uint32_t a[8], b[8];
  uint32_t* x = a;
  uint32_t* y = b;
  for (int i = 0, j = 0; i < Nb; ++i, j += 4) x[i] = Pack(buffer + j) ^ keys[i];
  int k = Nb;
  for (int r = 1; r < schedule.Nr; ++r) {
    // An output column draws on four input columns, so the round reads x and writes y; the swap
    // then makes the result the next input.
    for (int j = 0, m = 0; j < Nb; ++j, m += 3) {
      y[j] = keys[k++] ^ table[x[j] & 0xFF] ^ Rotate8(table[(x[index[m]] >> 8) & 0xFF]) ^
             Rotate16(table[(x[index[m + 1]] >> 16) & 0xFF]) ^
             Rotate24(table[x[index[m + 2]] >> 24]);
    }
    std::swap(x, y);
  }
  // The last round has no column mixing, so it uses plain S-box bytes in place of the table.
  for (int j = 0, m = 0; j < Nb; ++j, m += 3) {
    y[j] = keys[k++] ^ uint32_t { sbox[x[j] & 0xFF] } ^
           uint32_t { sbox[(x[index[m]] >> 8) & 0xFF] } << 8 ^
           uint32_t { sbox[(x[index[m + 1]] >> 16) & 0xFF] } << 16 ^
           uint32_t { sbox[x[index[m + 2]] >> 24] } << 24;
  }
  for (int i = 0, j = 0; i < Nb; ++i, j += 4) {
    Unpack(y[i], buffer + j);
    x[i] = y[i] = 0;
  }
}

}  // namespace

void LiteralBlock256(uint8_t* block, const uint8_t* key, int32_t direction) {
  // ExpandKey needs the S-box and round constants, so the tables come first. Both schedules are
  // built whichever direction is asked for.
  BuildTables();
  ExpandKey(8, 8, key);
  if ((direction & 0xFF) != 0) {
    Crypt(block, schedule.fkey, schedule.fi, tables.forward, tables.sbox);
  } else {
    Crypt(block, schedule.rkey, schedule.ri, tables.inverse, tables.inverseSbox);
  }
}

}  // namespace ktn::bench
