// Rijndael with table-driven rounds on 32-bit words: SubBytes, ShiftRows,
// MixColumns and AddRoundKey of a round are merged into one table lookup per
// state byte and XORs per column. Decryption is the equivalent inverse
// cipher: the same round shape with the inverse tables, and InvMixColumns
// folded into the round keys of the middle rounds.
//
// Byte order: bytes b0..b3 of a column form the word b0 + b1*2^8 + b2*2^16 +
// b3*2^24, so row r of a column is its byte r. Word c of the state is column
// c of the block (bytes 4c..4c+3), as in the published definition.
#include "ktnlink/rijndael.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "ktnlink/wipe.h"

namespace ktn::rijndael {
namespace {

constexpr int kMaxWords = 8;                   // longest block and key
constexpr int kMaxRoundKeys = kMaxWords * 15;  // Nb * (Nr + 1) at most
constexpr int kRoundConstants = 30;            // enough for any Nb and Nk

// Field, S-box and round tables: one set for the library, computed at run
// time on first use; the content never changes once built.
//
// forward[0][v] is the column (02, 01, 01, 03) times S(v), least significant
// byte first; inverse[0][v] the column (0E, 09, 0D, 0B) times S^-1(v).
// forward[n] and inverse[n] hold the same words rotated left by 8n bits,
// the contribution of a byte from row n, so a round needs no rotations.
// finalForward[n][v] is S(v) in byte n, finalInverse[n][v] S^-1(v): the
// last round, without MixColumns, then takes the same shape.
struct CipherTables {
  bool built;
  uint8_t antilog[256];  // 03^i in GF(2^8)
  uint8_t log[256];      // log[antilog[i]] = i for i = 1..255; log[0] unused
  uint8_t sbox[256];
  uint8_t inverseSbox[256];
  uint32_t roundConstants[kRoundConstants];
  uint32_t forward[4][256];
  uint32_t inverse[4][256];
  uint32_t finalForward[4][256];
  uint32_t finalInverse[4][256];
};

// The key schedule of the last expansion, kept until the next one.
struct KeySchedule {
  int32_t Nb;  // block length in words; 0 before the first expansion
  int32_t Nk;  // key length in words
  int32_t Nr;  // rounds
  uint32_t forwardKeys[kMaxRoundKeys + kMaxWords];  // room for a whole last group
  uint32_t inverseKeys[kMaxRoundKeys];              // in the order decryption uses them
};

CipherTables tables;
KeySchedule schedule;

constexpr bool IsValidLength(int words) { return words == 4 || words == 6 || words == 8; }

uint32_t LoadWord(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void StoreWord(uint32_t word, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(word);
  bytes[1] = static_cast<uint8_t>(word >> 8);
  bytes[2] = static_cast<uint8_t>(word >> 16);
  bytes[3] = static_cast<uint8_t>(word >> 24);
}

// Byte n of a packed word, as a table index. Byte 1 is taken as the high
// byte of the low half-word: the same value, in a form that spares GCC the
// register moves and the needless zero extension that (word >> 8) & 0xFF
// costs it in the rounds.
constexpr std::size_t Byte(uint32_t word, int n) {
  if (n == 1) return static_cast<uint16_t>(word) >> 8;
  return (word >> (8 * n)) & 0xFF;
}

uint32_t PackBytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

uint8_t Xtime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00));
}

// The field product through the log tables; only while building tables.
uint8_t Multiply(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return tables.antilog[(tables.log[a] + tables.log[b]) % 255];
}

uint32_t SubWord(uint32_t word) {
  return PackBytes(tables.sbox[Byte(word, 0)], tables.sbox[Byte(word, 1)],
                   tables.sbox[Byte(word, 2)], tables.sbox[Byte(word, 3)]);
}

// InvMixColumns of one column (FIPS-197). inverse[n][S(a)] is the column
// (0E, 09, 0D, 0B) times a, rotated to row n; the four sum to the product.
uint32_t InvMixColumn(uint32_t column) {
  return tables.inverse[0][tables.sbox[Byte(column, 0)]] ^
         tables.inverse[1][tables.sbox[Byte(column, 1)]] ^
         tables.inverse[2][tables.sbox[Byte(column, 2)]] ^
         tables.inverse[3][tables.sbox[Byte(column, 3)]];
}

// The forward round keys after the first Nk, in whole groups of Nk words:
// the last group may run up to Nk - 1 words past the N that are used.
template <int Nk>
void ExpandForwardKeys(uint32_t* w, int N) {
  for (int j = Nk, k = 0; j < N; j += Nk, ++k) {
    // RotWord moves byte 1 to byte 0: a right rotation of the packed word.
    w[j] = w[j - Nk] ^ SubWord(std::rotr(w[j - 1], 8)) ^ tables.roundConstants[k];
#pragma GCC unroll 8
    for (int i = 1; i < Nk; ++i) {
      // The 256-bit key puts the S-box into its fifth word as well.
      const uint32_t previous = (Nk > 6 && i == 4) ? SubWord(w[j + 3]) : w[j + i - 1];
      w[j + i] = w[j + i - Nk] ^ previous;
    }
  }
}

// ShiftRows as source columns: row r of column j of a round's output comes
// from column source[j][r - 1] of its input. Rows 1, 2, 3 move by 1, 2, 3
// columns, and by 1, 3, 4 for the 256-bit block. Fixed by Nb alone.
struct ShiftIndex {
  int source[kMaxWords][3];
};

template <int Nb>
constexpr ShiftIndex MakeShiftIndex(bool forward) {
  constexpr int offsets[3] = {1, Nb < 8 ? 2 : 3, Nb < 8 ? 3 : 4};
  ShiftIndex index{};
  for (int j = 0; j < Nb; ++j) {
    for (int r = 0; r < 3; ++r) {
      index.source[j][r] = forward ? (j + offsets[r]) % Nb : (Nb + j - offsets[r]) % Nb;
    }
  }
  return index;
}

// What a direction of the cipher works with.
template <int Nb, bool Forward>
struct Direction {
  static constexpr ShiftIndex index = MakeShiftIndex<Nb>(Forward);
  static const uint32_t (*RoundTables())[256] { return Forward ? tables.forward : tables.inverse; }
  static const uint32_t (*FinalTables())[256] {
    return Forward ? tables.finalForward : tables.finalInverse;
  }
  static const uint32_t* Keys() { return Forward ? schedule.forwardKeys : schedule.inverseKeys; }
};

// The working state: two arrays of Nb packed columns; the rounds alternate
// between them.
template <int Nb>
using State = std::array<uint32_t, Nb>;

// One middle round from x into y, under the Nb round keys at keys: row r of
// output column j comes from row r of input column source[j][r - 1].
template <int Nb, bool Forward>
inline void Round(const State<Nb>& x, State<Nb>& y, const uint32_t* keys) {
  using D = Direction<Nb, Forward>;
  const uint32_t(*t)[256] = D::RoundTables();
#pragma GCC unroll 8
  for (int j = 0; j < Nb; ++j) {
    const int* s = D::index.source[j];
    y[j] = keys[j] ^ t[0][Byte(x[j], 0)] ^ t[1][Byte(x[s[0]], 1)] ^ t[2][Byte(x[s[1]], 2)] ^
           t[3][Byte(x[s[2]], 3)];
  }
}

// The last round: S-box and ShiftRows, no MixColumns.
template <int Nb, bool Forward>
inline void FinalRound(const State<Nb>& x, State<Nb>& y, const uint32_t* keys) {
  using D = Direction<Nb, Forward>;
  const uint32_t(*t)[256] = D::FinalTables();
#pragma GCC unroll 8
  for (int j = 0; j < Nb; ++j) {
    const int* s = D::index.source[j];
    y[j] = keys[j] ^ t[0][Byte(x[j], 0)] ^ t[1][Byte(x[s[0]], 1)] ^ t[2][Byte(x[s[1]], 2)] ^
           t[3][Byte(x[s[2]], 3)];
  }
}

// Overwrites the working state; the barrier keeps the compiler from
// dropping the stores as dead. Copies it made in registers or spill slots
// are beyond reach.
template <int Nb>
void ClearState(State<Nb>& state) {
  state.fill(0);
  __asm__ __volatile__("" : : "r"(state.data()) : "memory");
}

// Two middle rounds, from x through y back into x; returns the round keys
// that follow theirs.
template <int Nb, bool Forward>
inline const uint32_t* RoundPair(State<Nb>& x, State<Nb>& y, const uint32_t* keys) {
  Round<Nb, Forward>(x, y, keys);
  Round<Nb, Forward>(y, x, keys + Nb);
  return keys + 2 * Nb;
}

// GCC's straight-line vectorizer would gather the columns of the rounds
// laid out in full into vector registers and scatter them back, for more
// instructions than it saves; the rounds stay in general registers.
#if defined(__GNUC__) && !defined(__clang__)
#define KTN_SCALAR_ROUNDS __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define KTN_SCALAR_ROUNDS
#endif

template <int Nb, bool Forward>
KTN_SCALAR_ROUNDS void CryptBlock(uint8_t* block) {
  const uint32_t* keys = Direction<Nb, Forward>::Keys();
  State<Nb> x;
  State<Nb> y;
#pragma GCC unroll 8
  for (int c = 0; c < Nb; ++c) x[c] = LoadWord(block + 4 * c) ^ keys[c];
  keys += Nb;
  // Nr is even: rounds 1 to Nr - 1 are pairs and one more.
  if constexpr (Nb == 8) {
    // The library's own block: always 14 rounds (6 + max(Nb, Nk)). With
    // the count known here, the six pairs are laid out in full.
    constexpr int kPairs = (14 - 2) / 2;
#pragma GCC unroll 6
    for (int pair = 0; pair < kPairs; ++pair) keys = RoundPair<Nb, Forward>(x, y, keys);
  } else {
    for (int r = 1; r < schedule.Nr - 1; r += 2) keys = RoundPair<Nb, Forward>(x, y, keys);
  }
  Round<Nb, Forward>(x, y, keys);
  FinalRound<Nb, Forward>(y, x, keys + Nb);
#pragma GCC unroll 8
  for (int c = 0; c < Nb; ++c) StoreWord(x[c], block + 4 * c);
  ClearState<Nb>(x);
  ClearState<Nb>(y);
}

template <bool Forward>
void CryptBlock(uint8_t* block) {
  switch (schedule.Nb) {
    case 4:
      CryptBlock<4, Forward>(block);
      break;
    case 6:
      CryptBlock<6, Forward>(block);
      break;
    case 8:
      CryptBlock<8, Forward>(block);
      break;
    default:  // no key expanded yet
      break;
  }
}

// Whether the schedule in place is that of this key and these lengths: its
// first Nk forward round keys are the key's words. Runs on every call of
// the text cipher and of the block function, so it compares the key as it
// lies, without copying it.
template <int Nk>
bool HoldsKey(const uint8_t* key) {
  uint32_t difference = 0;
#pragma GCC unroll 8
  for (int i = 0; i < Nk; ++i) difference |= LoadWord(key + 4 * i) ^ schedule.forwardKeys[i];
  return difference == 0;
}

bool IsScheduleOf(int Nb, int Nk, const uint8_t* key) {
  if (schedule.Nb != Nb || schedule.Nk != Nk) return false;
  switch (Nk) {
    case 4:
      return HoldsKey<4>(key);
    case 6:
      return HoldsKey<6>(key);
    default:
      return HoldsKey<8>(key);
  }
}

}  // namespace

void BuildTables() {
  if (tables.built) return;

  tables.antilog[0] = 1;
  tables.antilog[1] = 3;
  tables.log[0] = 0;
  tables.log[3] = 1;
  for (int i = 2; i < 256; ++i) {
    const uint8_t previous = tables.antilog[i - 1];
    tables.antilog[i] = previous ^ Xtime(previous);  // times 03
    tables.log[tables.antilog[i]] = static_cast<uint8_t>(i);
  }
  // antilog[255] is 1 again, so log[1] = 255.

  tables.sbox[0] = 0x63;
  tables.inverseSbox[0x63] = 0;
  for (int v = 1; v < 256; ++v) {
    const uint8_t u = tables.antilog[255 - tables.log[v]];  // v^-1
    const uint8_t s =
        u ^ std::rotl(u, 1) ^ std::rotl(u, 2) ^ std::rotl(u, 3) ^ std::rotl(u, 4) ^ 0x63;
    tables.sbox[v] = s;
    tables.inverseSbox[s] = static_cast<uint8_t>(v);
  }

  uint8_t constant = 1;
  for (uint32_t& rc : tables.roundConstants) {
    rc = constant;
    constant = Xtime(constant);
  }

  for (int v = 0; v < 256; ++v) {
    const uint8_t s = tables.sbox[v];
    const uint8_t t = tables.inverseSbox[v];
    const uint32_t forward = PackBytes(Xtime(s), s, s, s ^ Xtime(s));
    const uint32_t inverse =
        PackBytes(Multiply(0x0E, t), Multiply(0x09, t), Multiply(0x0D, t), Multiply(0x0B, t));
    for (int n = 0; n < 4; ++n) {
      tables.forward[n][v] = std::rotl(forward, 8 * n);
      tables.inverse[n][v] = std::rotl(inverse, 8 * n);
      tables.finalForward[n][v] = uint32_t{s} << (8 * n);
      tables.finalInverse[n][v] = uint32_t{t} << (8 * n);
    }
  }
  tables.built = true;
}

namespace {

// The expansion itself, laid out by the compiler for the given lengths.
[[gnu::always_inline]] inline void Expand(int Nb, int Nk, const uint8_t* key) {
  // The whole key is read first: the caller's block may be the same bytes.
  uint32_t keyWords[kMaxWords];
  for (int i = 0; i < Nk; ++i) keyWords[i] = LoadWord(key + 4 * i);
  BuildTables();

  const int Nr = 6 + std::max(Nb, Nk);
  const int N = Nb * (Nr + 1);
  uint32_t* w = schedule.forwardKeys;
  std::copy(keyWords, keyWords + Nk, w);
  Wipe(keyWords, sizeof keyWords);
  switch (Nk) {
    case 4:
      ExpandForwardKeys<4>(w, N);
      break;
    case 6:
      ExpandForwardKeys<6>(w, N);
      break;
    default:
      ExpandForwardKeys<8>(w, N);
      break;
  }

  // Decryption takes the round keys from the last to the first, with
  // InvMixColumns applied to those of the middle rounds.
  uint32_t* d = schedule.inverseKeys;
  for (int j = 0; j < Nb; ++j) {
    d[N - Nb + j] = w[j];
    d[j] = w[N - Nb + j];
  }
  for (int r = 1; r < Nr; ++r) {
    const uint32_t* round = w + r * Nb;
    uint32_t* inverseRound = d + (Nr - r) * Nb;
    for (int j = 0; j < Nb; ++j) inverseRound[j] = InvMixColumn(round[j]);
  }
  schedule.Nb = Nb;
  schedule.Nk = Nk;
  schedule.Nr = Nr;
}

// Out of line, so that the check that usually makes them needless runs
// without the register saves that an expansion needs; the library's own
// lengths get an expansion of their own, with its loops laid out in full.
[[gnu::noinline]] void Expand256(const uint8_t* key) { Expand(8, 8, key); }
[[gnu::noinline]] void ExpandAny(int Nb, int Nk, const uint8_t* key) { Expand(Nb, Nk, key); }

}  // namespace

void ExpandKey(int Nb, int Nk, const uint8_t* key) {
  if (!IsValidLength(Nb) || !IsValidLength(Nk)) return;
  if (IsScheduleOf(Nb, Nk, key)) return;
  if (Nb == 8 && Nk == 8) {
    Expand256(key);
  } else {
    ExpandAny(Nb, Nk, key);
  }
}

void WipeKeySchedule() { Wipe(&schedule, sizeof schedule); }

void EncryptBlock(uint8_t* block) { CryptBlock<true>(block); }

void DecryptBlock(uint8_t* block) { CryptBlock<false>(block); }

void Block256(uint8_t* block, const uint8_t* key, int32_t direction) {
  ExpandKey(8, 8, key);
  if ((direction & 0xFF) != 0) {
    EncryptBlock(block);
  } else {
    DecryptBlock(block);
  }
}

}  // namespace ktn::rijndael
