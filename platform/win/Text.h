#pragma once
// Text: UTF-16 kit strings, UTF-8 as the "ANSI code page", C-library-style wide parsing and formatting, and the
// one case-insensitive comparison the whole kit uses.
// One source file per job: TextUtf.cpp (conversion and code pages), TextCase.cpp (case folding),
// TextFormat.cpp (the wide formatter), TextCrt.cpp (the wide C-library functions).
#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel {

// Lossless for valid text; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string ToUtf16(std::string_view text);
// For bytes that must reach a person as they were (a peer's reply, to be shown escaped): each byte that is
// not part of valid UTF-8 becomes the lone surrogate U+DC80-U+DCFF, which no valid UTF-8 decodes to, and
// ToUtf8KeepingBytes gives the byte back. Valid text converts as ToUtf16/ToUtf8 do.
std::u16string ToUtf16KeepingBytes(std::string_view text);
std::string ToUtf8KeepingBytes(std::u16string_view text);
// Appends one code point (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

// Simple Unicode case folding of one code unit; "without regard to case" everywhere in the kit means this.
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
int CompareNoCase(std::u16string_view a, std::u16string_view b);  // <0, 0, >0 on the folded texts
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Upper-cases the letters a to z only (where the kit says exactly that).
std::u16string UpperAsciiLetters(std::u16string_view text);

// printf-style formatting into a UTF-16 string: %d %i %u %x %X %ld %lu %lx %lld %llu %c %s (char16_t*),
// %hs/%S (char*), %ls (char16_t*), %f %g %e, %p, %%, with flags, width and precision.
// Sizes are the original platform's: l is 32 bits (LONG, DWORD), ll/I64 are 64 bits, z/I are size_t; so a
// native 64-bit long needs %lld. %c takes a char16_t (promoted to int), %hc a char. %p prints every hex
// digit in upper case without a prefix. A null string prints "(null)"; narrow strings are UTF-8. %n is
// not supported (its argument is skipped); an unknown conversion is copied as written.
std::u16string FormatW(const char16_t* format, ...);
std::u16string FormatWV(const char16_t* format, std::va_list args);

std::size_t WideLength(const char16_t* text);  // like wcslen; null counts as empty

}  // namespace kel

// C-library-style wide parsing: leading white space, optional sign, digits (base 0, 8, 10 or 16 as wcstol),
// stop at the first other character; no digits gives 0 with *end = start. Out-of-range values saturate at
// the original platform's 32-bit long (LONG_MAX 2147483647, ULONG_MAX 4294967295) with errno = ERANGE, so a
// result stored in a LONG or DWORD is what the kit saw there; wcstoul negates as the C library does.
// wcstod reads in the C locale (the decimal point is always '.').
long wcstol(const char16_t* text, char16_t** end, int base);
unsigned long wcstoul(const char16_t* text, char16_t** end, int base);
double wcstod(const char16_t* text, char16_t** end);
int _wtoi(const char16_t* text);
long _wtol(const char16_t* text);

std::size_t wcslen(const char16_t* text);
int wcscmp(const char16_t* a, const char16_t* b);
int _wcsicmp(const char16_t* a, const char16_t* b);  // via kel::CompareNoCase
char16_t* wcsncpy(char16_t* dest, const char16_t* src, std::size_t count);

// swprintf with the original platform's meaning of %s in a wide format (a wide string). Always terminates;
// returns the number of characters written, or -1 when the buffer was too small.
int swprintf(char16_t* buffer, std::size_t count, const char16_t* format, ...);
int vswprintf(char16_t* buffer, std::size_t count, const char16_t* format, std::va_list args);

// Code-page conversions; CP_ACP and CP_UTF8 are both UTF-8 here (any other page: ERROR_INVALID_PARAMETER).
// srcLength -1 converts through the terminator, which the result counts; destLength 0 asks for the size
// needed; a destination too small gives 0 with ERROR_INSUFFICIENT_BUFFER; a srcLength of 0 gives 0 with
// ERROR_INVALID_PARAMETER. Flags are ignored: bad input becomes U+FFFD, which *usedDefault reports.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, char16_t* dest, int destLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLength, char* dest, int destLength,
                        const char* defaultChar, BOOL* usedDefault);
