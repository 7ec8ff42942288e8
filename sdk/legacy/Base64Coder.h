#pragma once

#include <array>
#include <vector>

#include "CQoStringA.h"

namespace KivLegacy {

namespace detail {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character by its low seven bits: the alphabet index (0-63), 255
// for "=", 254 for anything else (254 and 62 agree in their low six bits,
// which is all a decoding step uses).
constexpr std::array<unsigned char, 256> buildBase64DecodeTable()
{
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const int c = b & 0x7F;
        unsigned char value = c == '=' ? 255 : 254;
        for (int i = 0; i < 64; ++i)
            if (kBase64Alphabet[i] == c)
                value = static_cast<unsigned char>(i);
        table[b] = value;
    }
    return table;
}

} // namespace detail

// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks) between
// bytes and text. The encoder is strict; the decoder is lenient and never
// fails: white space (0x07-0x0D, 0x20) is dropped, characters outside the
// alphabet count as "+", a final group of one to three characters decodes
// as if zero-padded. Both results stay in the coder until the next call and
// are followed by at least one zero byte. The encoded length is a 32-bit
// count: inputs whose text would not fit it are refused (false, empty
// results).
class Base64Coder {
public:
    // Four data bytes (or six-bit values) and their count: one step of
    // encoding or decoding.
    struct TempBucket {
        unsigned char nData[4];
        unsigned char nSize;
    };

    Base64Coder();
    virtual ~Base64Coder();
    Base64Coder(const Base64Coder&) = delete;
    Base64Coder& operator=(const Base64Coder&) = delete;

    // Encodes n bytes; afterwards the decoded buffer holds a copy of them.
    virtual bool Encode(const unsigned char* bytes, unsigned long n);
    // Decode n characters (the string's characters, a wide text up to its
    // NUL by the low eight bits of each element); afterwards the encoded
    // buffer holds the text without its white space.
    virtual bool DecodeA(const CQoStringA& text);
    virtual bool DecodeA(const unsigned char* text, unsigned int n);
    virtual bool DecodeW(const wchar_t* text);
    virtual const unsigned char* DecodedBuffer(unsigned long* length) const;
    virtual const char* EncodedBuffer(unsigned int* length) const;

    static constexpr std::array<unsigned char, 256> m_DecodeTable = detail::buildBase64DecodeTable();

protected:
    virtual void AllocEncode(unsigned long n);
    virtual void AllocDecode(unsigned long n);
    virtual void SetEncodeBufferA(const unsigned char* text, unsigned long n);
    virtual void SetEncodeBufferW(const wchar_t* text, unsigned int n);
    virtual void SetDecodeBuffer(const unsigned char* bytes, unsigned long n);
    virtual bool _DecodeA(const unsigned char* text, unsigned long n);
    virtual bool _DecodeW(const wchar_t* text, unsigned int n);
    virtual void _EncodeToBuffer(const TempBucket& raw, unsigned char* out);
    virtual int _DecodeToBuffer(const TempBucket& bucket, unsigned char* out);
    virtual void _EncodeRaw(TempBucket& raw, const TempBucket& bytes);
    virtual void _DecodeRaw(TempBucket& bytes, const TempBucket& raw);
    virtual bool _IsBadMimeChar(unsigned char c);

private:
    void decodeFiltered();
    void refuse();
    // n bytes at p, copied into aside first when they lie in this coder's
    // own buffers (preparing a buffer zero-fills it).
    const unsigned char* keepAside(const unsigned char* p, unsigned long n, std::vector<unsigned char>& aside) const;

    unsigned char* m_pDBuffer;
    unsigned char* m_pEBuffer;
    unsigned long m_nDBufLen;
    unsigned long m_nEBufLen;
    unsigned long m_nDDataLen;
    unsigned int m_nEDataLen;
};

} // namespace KivLegacy
