// UTF-8 <-> UTF-16 by the component's own rules; see utf.h.
//
// Each direction has a measuring pass (scan*) that validates and counts, and a
// writing pass (decode/encode) that trusts what the scan accepted. Both passes
// take 16-byte blocks through SSE2 where they can:
//   - a block of ASCII is checked and widened/narrowed as a whole;
//   - a block of one- and two-byte characters (Cyrillic text) is validated
//     with bit masks and converted with vector arithmetic plus a short scalar
//     compaction;
//   - anything else (three- and four-byte forms, surrogates, NUL, the tail
//     shorter than a block) goes through the scalar code, which is the
//     reference for every rule.
// Every multi-byte read checks the remaining length first; unaligned loads use
// _mm_loadu_si128 or memcpy.
#include "utf.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utf {
namespace {

using u8 = unsigned char;

inline unsigned popcount32(std::uint32_t x) noexcept {
#if defined(__POPCNT__)
    return static_cast<unsigned>(__builtin_popcount(x));
#else
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
#endif
}

inline unsigned ctz32(std::uint32_t x) noexcept {  // x != 0
    return static_cast<unsigned>(__builtin_ctz(x));
}

// Number of bytes a UTF-8 first byte announces in total, or 0 if it cannot
// start a sequence (0x80..0xC1, 0xF5..0xFF). NUL is handled by the callers.
inline unsigned sequenceLength(u8 b) noexcept {
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF5) return 4;
    return 0;
}

inline bool isContinuation(u8 b) noexcept {
    return (b & 0xC0) == 0x80;
}

enum class Step { Next, End, Error };

// One character of UTF-8 at s[i] (s[i] != NUL is not assumed). On Next moves
// i on and adds the units; on End the input has ended at i (NUL, end of
// buffer, or a cut-off last sequence); on Error the sequence at i is invalid.
inline Step scanOne(const u8* s, std::size_t size, std::size_t& i, std::size_t& units) noexcept {
    const u8 b = s[i];
    if (b == 0) return Step::End;
    if (b < 0x80) {
        ++i;
        ++units;
        return Step::Next;
    }
    const unsigned len = sequenceLength(b);
    if (len == 0) return Step::Error;
    // Completeness first: the input ends at `size` or at the first NUL.
    for (unsigned k = 1; k < len; ++k) {
        if (i + k >= size || s[i + k] == 0) return Step::End;
    }
    const u8 c1 = s[i + 1];
    if (!isContinuation(c1)) return Step::Error;
    if (len == 2) {
        i += 2;
        ++units;
        return Step::Next;
    }
    if (b == 0xE0 && c1 < 0xA0) return Step::Error;
    if (b == 0xF0 && c1 < 0x90) return Step::Error;
    if (b == 0xF4 && c1 > 0x8F) return Step::Error;
    if (!isContinuation(s[i + 2])) return Step::Error;
    if (len == 3) {
        i += 3;
        ++units;
        return Step::Next;
    }
    if (!isContinuation(s[i + 3])) return Step::Error;
    i += 4;
    units += 2;
    return Step::Next;
}

// Decodes one character of valid UTF-8 at s[i]; returns false (writing
// nothing) if it would need bytes at or beyond `bytes`.
inline bool decodeOne(const u8* s, std::size_t bytes, std::size_t& i, char16_t*& o) noexcept {
    const u8 b = s[i];
    if (b < 0x80) {
        *o++ = b;
        ++i;
        return true;
    }
    if (b < 0xE0) {
        if (bytes - i < 2) return false;
        *o++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
        i += 2;
        return true;
    }
    if (b < 0xF0) {
        if (bytes - i < 3) return false;
        *o++ = static_cast<char16_t>(((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) |
                                     (s[i + 2] & 0x3Fu));
        i += 3;
        return true;
    }
    if (bytes - i < 4) return false;
    const std::uint32_t cp = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                             ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
    const std::uint32_t v = cp - 0x10000u;
    *o++ = static_cast<char16_t>(0xD800u + (v >> 10));
    *o++ = static_cast<char16_t>(0xDC00u + (v & 0x3FFu));
    i += 4;
    return true;
}

#if defined(__SSE2__)
inline __m128i load16(const void* p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store16(void* p, __m128i v) noexcept {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
#endif

}  // namespace

Utf8Scan scanUtf8(const char* data, std::size_t size) noexcept {
    const u8* s = reinterpret_cast<const u8*>(data);
    std::size_t i = 0;
    std::size_t units = 0;
    Utf8Scan result;
    for (;;) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
        const __m128i c1 = _mm_set1_epi8(static_cast<char>(0xC1));
        const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
        // ASCII, four blocks at a time: no high bit and no NUL.
        while (size - i >= 64) {
            const __m128i a = load16(s + i);
            const __m128i b = load16(s + i + 16);
            const __m128i c = load16(s + i + 32);
            const __m128i d = load16(s + i + 48);
            const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
            const __m128i mn = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
            if (_mm_movemask_epi8(_mm_or_si128(any, _mm_cmpeq_epi8(mn, zero))) != 0) break;
            i += 64;
            units += 64;
        }
        // Blocks of one- and two-byte characters. The advance is always 16
        // (no dependence of the next load on this block's content); a lead in
        // the last position carries over as `carry`, its continuation byte
        // being expected first in the next block.
        unsigned carry = 0;
        while (size - i >= 16) {
            const __m128i v = load16(s + i);
            const unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
            const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
            if (nul != 0) break;
            if ((high | carry) == 0) {
                i += 16;
                units += 16;
                continue;
            }
            // Signed byte compares: 0x80..0xBF < 0xC0; 0xC2..0xDF in (0xC1, 0xE0).
            const unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, c0)));
            const unsigned lead2 = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, c1), _mm_cmplt_epi8(v, e0))));
            // Only one- and two-byte forms, every lead followed by exactly one
            // continuation byte.
            if ((high & ~cont & ~lead2) != 0 || cont != (((lead2 << 1) | carry) & 0xFFFFu)) break;
            units += 16 - popcount32(cont);  // characters starting in this block
            carry = lead2 >> 15;
            i += 16;
        }
        if (carry != 0) {  // hand the character begun last back to the scalar code
            i -= 1;
            units -= 1;
        }
#endif
        // Scalar: at least the block the vector code declined (or the tail).
        const std::size_t stop = size - i > 16 ? i + 16 : size;
        while (i < stop) {
            const Step step = scanOne(s, size, i, units);
            if (step == Step::Next) continue;
            if (step == Step::Error) {
                result.ok = false;
                result.bytes = i;
                result.units = units;
                result.errorOffset = i;
                return result;
            }
            result.ok = true;
            result.bytes = i;
            result.units = units;
            return result;
        }
        if (i >= size) break;
    }
    result.ok = true;
    result.bytes = i;
    result.units = units;
    return result;
}

void decodeUtf8(const char* data, std::size_t bytes, char16_t* out) noexcept {
    const u8* s = reinterpret_cast<const u8*>(data);
    std::size_t i = 0;
    char16_t* o = out;
    for (;;) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
        const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
        const __m128i m1f = _mm_set1_epi16(0x1F);
        const __m128i m3f = _mm_set1_epi16(0x3F);
        const __m128i m7f = _mm_set1_epi16(0x7F);
        while (bytes - i >= 32) {
            const __m128i a = load16(s + i);
            const __m128i b = load16(s + i + 16);
            if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
            store16(o, _mm_unpacklo_epi8(a, zero));
            store16(o + 8, _mm_unpackhi_epi8(a, zero));
            store16(o + 16, _mm_unpacklo_epi8(b, zero));
            store16(o + 24, _mm_unpackhi_epi8(b, zero));
            i += 32;
            o += 32;
        }
        // Blocks of one- and two-byte characters, always 16 bytes on; every
        // character starting in a block is decoded there, a lead in the last
        // position with the first byte of the next block (`carry` then marks
        // that byte as taken). With 17 bytes left the load at i + 1 stays inside.
        unsigned carry = 0;
        while (bytes - i >= 17) {
            const __m128i v = load16(s + i);
            const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
            if ((high | carry) == 0) {
                store16(o, _mm_unpacklo_epi8(v, zero));
                store16(o + 8, _mm_unpackhi_epi8(v, zero));
                i += 16;
                o += 16;
                continue;
            }
            // Bytes 0xE0..0xFF (three- and four-byte leads): scalar.
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, e0), v)) != 0) break;
            const unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, c0)));
            const __m128i nx = load16(s + i + 1);
            if (cont == 0xAAAAu || (cont == 0x5555u && (high & 0x8000u) != 0)) {
                // Eight two-byte characters at even (or, after a carried lead,
                // odd) positions: each 16-bit word is lead | cont << 8. (At odd
                // positions the last byte must be a lead too, not ASCII.)
                const __m128i w = cont == 0xAAAAu ? v : nx;
                store16(o, _mm_or_si128(_mm_slli_epi16(_mm_and_si128(w, m1f), 6),
                                        _mm_and_si128(_mm_srli_epi16(w, 8), m3f)));
                o += 8;
            } else {
                // Mixed: the unit each position would start, then the
                // positions where a character starts, in order.
                const __m128i lo = _mm_unpacklo_epi8(v, zero);
                const __m128i hi = _mm_unpackhi_epi8(v, zero);
                const __m128i nlo = _mm_unpacklo_epi8(nx, zero);
                const __m128i nhi = _mm_unpackhi_epi8(nx, zero);
                const __m128i tlo = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lo, m1f), 6),
                                                 _mm_and_si128(nlo, m3f));
                const __m128i thi = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(hi, m1f), 6),
                                                 _mm_and_si128(nhi, m3f));
                const __m128i llo = _mm_cmpgt_epi16(lo, m7f);
                const __m128i lhi = _mm_cmpgt_epi16(hi, m7f);
                alignas(16) char16_t tmp[16];
                store16(tmp, _mm_or_si128(_mm_and_si128(llo, tlo), _mm_andnot_si128(llo, lo)));
                store16(tmp + 8, _mm_or_si128(_mm_and_si128(lhi, thi), _mm_andnot_si128(lhi, hi)));
                unsigned starts = ~cont & 0xFFFFu;
                while (starts != 0) {
                    *o++ = tmp[ctz32(starts)];
                    starts &= starts - 1;
                }
            }
            carry = (high & ~cont) >> 15;
            i += 16;
        }
        i += carry;  // the continuation byte of a character already decoded
#endif
        const std::size_t stop = bytes - i > 16 ? i + 16 : bytes;
        while (i < stop) {
            if (!decodeOne(s, bytes, i, o)) return;
        }
        if (i >= bytes) return;
    }
}

Utf16Scan scanUtf16(const char16_t* data, std::size_t size) noexcept {
    Utf16Scan result;
    std::size_t i = 0;
    std::uint64_t bytes = 0;
    std::size_t units = size;  // until a U+0000 or a trailing high surrogate says otherwise
    bool counting = true;      // before the first U+0000
    for (;;) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i mff80 = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i mf800 = _mm_set1_epi16(static_cast<short>(0xF800));
        const __m128i md800 = _mm_set1_epi16(static_cast<short>(0xD800));
        if (counting) {
            while (size - i >= 16) {
                const __m128i a = load16(data + i);
                const __m128i b = load16(data + i + 8);
                // Units 1..0x7F pack to themselves; 0 and >= 0x8000 pack to 0,
                // 0x80..0x7FFF to a byte with the high bit set.
                const __m128i p = _mm_packus_epi16(a, b);
                if (_mm_movemask_epi8(_mm_or_si128(p, _mm_cmpeq_epi8(p, zero))) == 0) {
                    i += 16;
                    bytes += 16;
                    continue;
                }
                const __m128i fa = _mm_and_si128(a, mf800);
                const __m128i fb = _mm_and_si128(b, mf800);
                const __m128i bad = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
                    _mm_or_si128(_mm_cmpeq_epi16(fa, md800), _mm_cmpeq_epi16(fb, md800)));
                if (_mm_movemask_epi8(bad) != 0) break;
                // Bits of 16-bit lanes come in pairs from movemask.
                const std::uint32_t ascii =
                    static_cast<std::uint32_t>(
                        _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, mff80), zero))) |
                    (static_cast<std::uint32_t>(
                         _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(b, mff80), zero)))
                     << 16);
                const std::uint32_t small =
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(fa, zero))) |
                    (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(fb, zero)))
                     << 16);
                bytes += 48 - (popcount32(ascii) >> 1) - (popcount32(small) >> 1);
                i += 16;
            }
        } else {
            // After the first U+0000 only the surrogates are checked.
            while (size - i >= 16) {
                const __m128i a = load16(data + i);
                const __m128i b = load16(data + i + 8);
                const __m128i sur = _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(a, mf800), md800),
                                                 _mm_cmpeq_epi16(_mm_and_si128(b, mf800), md800));
                if (_mm_movemask_epi8(sur) != 0) break;
                i += 16;
            }
        }
#endif
        const std::size_t stop = size - i > 16 ? i + 16 : size;
        while (i < stop) {
            const unsigned u = data[i];
            unsigned len;
            if (u == 0) {
                if (counting) {
                    counting = false;
                    units = i;
                }
                len = 0;
            } else if (u < 0x80) {
                len = 1;
            } else if (u < 0x800) {
                len = 2;
            } else if ((u & 0xF800u) != 0xD800u) {
                len = 3;
            } else if (u <= 0xDBFFu) {
                if (i + 1 == size) {
                    // A high surrogate as the very last unit: dropped.
                    if (counting) units = i;
                    result.ok = true;
                    result.units = units;
                    result.bytes = bytes;
                    return result;
                }
                if ((data[i + 1] & 0xFC00u) != 0xDC00u) {
                    result.errorOffset = i;
                    return result;
                }
                if (counting) bytes += 4;
                i += 2;
                continue;
            } else {
                result.errorOffset = i;  // a low surrogate without a high one
                return result;
            }
            if (counting) bytes += len;
            ++i;
        }
        if (i >= size) break;
    }
    result.ok = true;
    result.units = units;
    result.bytes = bytes;
    return result;
}

std::size_t encodeUtf16(const char16_t* data, std::size_t units, char* out) noexcept {
    std::size_t i = 0;
    char* o = out;
    for (;;) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i mff80 = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i mf800 = _mm_set1_epi16(static_cast<short>(0xF800));
        const __m128i m3f = _mm_set1_epi16(0x3F);
        const __m128i lead2 = _mm_set1_epi16(0xC0);
        const __m128i cont2 = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i mff = _mm_set1_epi32(0xFF);
        const __m128i mffff00 = _mm_set1_epi32(0xFFFF00);
        while (units - i >= 32) {
            const __m128i p = _mm_packus_epi16(load16(data + i), load16(data + i + 8));
            const __m128i q = _mm_packus_epi16(load16(data + i + 16), load16(data + i + 24));
            const __m128i bad = _mm_or_si128(_mm_or_si128(p, _mm_cmpeq_epi8(p, zero)),
                                             _mm_or_si128(q, _mm_cmpeq_epi8(q, zero)));
            if (_mm_movemask_epi8(bad) != 0) break;
            store16(o, p);
            store16(o + 16, q);
            i += 32;
            o += 32;
        }
        while (units - i >= 8) {
            const __m128i a = load16(data + i);
            const __m128i p = _mm_packus_epi16(a, a);
            if ((_mm_movemask_epi8(_mm_or_si128(p, _mm_cmpeq_epi8(p, zero))) & 0xFF) == 0) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), p);
                i += 8;
                o += 8;
                continue;
            }
            const __m128i isAscii = _mm_cmpeq_epi16(_mm_and_si128(a, mff80), zero);
            const __m128i isSmall = _mm_cmpeq_epi16(_mm_and_si128(a, mf800), zero);
            if (_mm_movemask_epi8(isSmall) != 0xFFFF) break;  // three-byte forms, surrogates
            // Two-byte form as a little-endian word: (0xC0 | u >> 6) | (0x80 | u & 0x3F) << 8.
            const __m128i two =
                _mm_or_si128(_mm_or_si128(_mm_srli_epi16(a, 6), lead2),
                             _mm_or_si128(_mm_slli_epi16(_mm_and_si128(a, m3f), 8), cont2));
            const unsigned asciiBits = static_cast<unsigned>(_mm_movemask_epi8(isAscii));
            if (asciiBits == 0) {
                store16(o, two);
                i += 8;
                o += 16;
                continue;
            }
            // Mixed: two units at a time as one 32-bit word, the pointer moved
            // by their length (2 to 4). The spare bytes of a word are
            // overwritten by the next word; the last word writes only its own.
            const __m128i words =
                _mm_or_si128(_mm_and_si128(isAscii, a), _mm_andnot_si128(isAscii, two));
            const __m128i packed = _mm_or_si128(_mm_and_si128(words, mff),
                                                _mm_and_si128(_mm_srli_epi32(words, 8), mffff00));
            const __m128i firstAscii = _mm_srai_epi32(_mm_slli_epi32(isAscii, 16), 31);
            alignas(16) std::uint32_t tmp[4];
            store16(tmp, _mm_or_si128(_mm_and_si128(firstAscii, packed),
                                      _mm_andnot_si128(firstAscii, words)));
            for (unsigned k = 0; k < 3; ++k) {
                std::memcpy(o, &tmp[k], 4);
                o += 4 - ((asciiBits >> (4 * k)) & 1u) - ((asciiBits >> (4 * k + 2)) & 1u);
            }
            const unsigned last = 4 - ((asciiBits >> 12) & 1u) - ((asciiBits >> 14) & 1u);
            std::memcpy(o, &tmp[3], last);
            o += last;
            i += 8;
        }
#endif
        const std::size_t stop = units - i > 8 ? i + 8 : units;
        while (i < stop) {
            const std::uint32_t u = data[i];
            if (u < 0x80) {
                *o++ = static_cast<char>(u);
                ++i;
            } else if (u < 0x800) {
                o[0] = static_cast<char>(0xC0 | (u >> 6));
                o[1] = static_cast<char>(0x80 | (u & 0x3F));
                o += 2;
                ++i;
            } else if ((u & 0xF800u) != 0xD800u) {
                o[0] = static_cast<char>(0xE0 | (u >> 12));
                o[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                o[2] = static_cast<char>(0x80 | (u & 0x3F));
                o += 3;
                ++i;
            } else {
                // Not a pair that scanUtf16 accepted.
                if (units - i < 2) return static_cast<std::size_t>(o - out);
                const std::uint32_t cp = 0x10000u + ((u - 0xD800u) << 10) +
                                         (static_cast<std::uint32_t>(data[i + 1]) - 0xDC00u);
                o[0] = static_cast<char>(0xF0 | (cp >> 18));
                o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                o[3] = static_cast<char>(0x80 | (cp & 0x3F));
                o += 4;
                i += 2;
            }
        }
        if (i >= units) return static_cast<std::size_t>(o - out);
    }
}

// Both below go through a zero-terminated text eight units a step. An
// aligned load never reaches into the next page, so reading the rest of the
// block that holds the terminating zero cannot fault, though it reads past
// the text (hence no address sanitizer there, as for the C library's own
// string functions). A text not even on a 2-byte boundary goes unit by unit.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define KV_READS_PAST_THE_TERMINATOR __attribute__((no_sanitize_address))
#else
#define KV_READS_PAST_THE_TERMINATOR
#endif

KV_READS_PAST_THE_TERMINATOR
std::size_t length16(const char16_t* text) noexcept {
    const char16_t* p = text;
#if defined(__SSE2__)
    if ((reinterpret_cast<std::uintptr_t>(p) & 1) == 0) {
        for (; (reinterpret_cast<std::uintptr_t>(p) & 15) != 0; ++p) {
            if (*p == 0) return static_cast<std::size_t>(p - text);
        }
        const __m128i zero = _mm_setzero_si128();
        for (;; p += 8) {
            const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned zeros =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, zero)));
            if (zeros != 0) return static_cast<std::size_t>(p - text) + ctz32(zeros) / 2;
        }
    }
#endif
    while (*p != 0) ++p;
    return static_cast<std::size_t>(p - text);
}

#if defined(__SSE2__)
namespace {

// The sum of eight 16-bit lanes.
inline long long laneSum(__m128i lanes) noexcept {
    const __m128i pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
    const __m128i halves = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0x4E));
    const __m128i whole = _mm_add_epi32(halves, _mm_shuffle_epi32(halves, 0xB1));
    return _mm_cvtsi128_si32(whole);
}

}  // namespace
#endif

KV_READS_PAST_THE_TERMINATOR
Utf16Scan scanUtf16Terminated(const char16_t* text) noexcept {
    Utf16Scan result;
    const char16_t* p = text;
    std::uint64_t bytes = 0;
    for (;;) {
#if defined(__SSE2__)
        if ((reinterpret_cast<std::uintptr_t>(p) & 15) == 0) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i mff80 = _mm_set1_epi16(static_cast<short>(0xFF80));
            const __m128i mf800 = _mm_set1_epi16(static_cast<short>(0xF800));
            const __m128i md800 = _mm_set1_epi16(static_cast<short>(0xD800));
            // Three bytes a unit, less one for each unit below 0x800 and one
            // more for each below 0x80: the masks are -1 for those, summed
            // lane by lane and folded in before a lane could overflow.
            __m128i less = zero;
            unsigned blocks = 0;
            for (;; p += 8) {
                const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
                // Units 1..0x7F pack to themselves; 0 and the rest do not.
                const __m128i packed = _mm_packus_epi16(a, a);
                if ((_mm_movemask_epi8(_mm_or_si128(packed, _mm_cmpeq_epi8(packed, zero))) & 0xFF) ==
                    0) {
                    bytes += 8;
                    continue;
                }
                const __m128i fa = _mm_and_si128(a, mf800);
                // The terminator and surrogates are the scalar path's.
                const __m128i stop =
                    _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(fa, md800));
                if (_mm_movemask_epi8(stop) != 0) break;
                less = _mm_add_epi16(
                    less, _mm_add_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, mff80), zero),
                                        _mm_cmpeq_epi16(fa, zero)));
                bytes += 24;
                if (++blocks == 8192) {
                    bytes += static_cast<std::uint64_t>(laneSum(less));
                    less = zero;
                    blocks = 0;
                }
            }
            bytes += static_cast<std::uint64_t>(laneSum(less));
        }
#endif
        const unsigned u = *p;
        if (u == 0) break;
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if ((u & 0xF800u) != 0xD800u) {
            bytes += 3;
        } else if (u <= 0xDBFFu) {
            const unsigned next = p[1];
            // A high surrogate as the very last unit: dropped.
            if (next == 0) break;
            if ((next & 0xFC00u) != 0xDC00u) {
                result.errorOffset = static_cast<std::size_t>(p - text);
                return result;
            }
            bytes += 4;
            ++p;
        } else {
            result.errorOffset = static_cast<std::size_t>(p - text);  // a low surrogate alone
            return result;
        }
        ++p;
    }
    result.ok = true;
    result.units = static_cast<std::size_t>(p - text);
    result.bytes = bytes;
    return result;
}

#undef KV_READS_PAST_THE_TERMINATOR

}  // namespace utf
