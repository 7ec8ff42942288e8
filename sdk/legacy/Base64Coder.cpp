/*
 * Encodes bytes to Base64 text and decodes text back to bytes, keeping both sides in two owned
 * buffers that every call refills. Encode copies its input into the decode buffer and writes four
 * characters per three bytes into the encode buffer, padding the last group with '='. Decoding
 * first copies the text into the encode buffer, leaving out control characters 0x07 to 0x0D and
 * spaces; decodeFiltered then maps that text through m_DecodeTable into bytes in the decode
 * buffer. prepare zero-fills both buffers and grows them in 4096-byte blocks, so keepAside first
 * copies any input that lies inside one of them. Input too long for a 32-bit length is refused and
 * leaves both results empty.
 */
#include "Base64Coder.h"

#include <cstring>
#include <cwchar>
#include <functional>
#include <vector>

namespace KivLegacy {

namespace {

// decodeFiltered treats a table value of kPad in the third or fourth place of a group as padding.
constexpr unsigned char kPad = 255;
constexpr unsigned long kBlock = 4096;
// Longest text the 32-bit encoded length can count, and the most input
// bytes whose encoding (4 characters per 3 bytes) still fits it.
constexpr unsigned long kMaxText = 0xFFFFFFFFul;
// 3 * (0xFFFFFFFF / 4) = 3,221,225,469 bytes make 1,073,741,823 groups, which encode to
// 4,294,967,292 characters, four short of kMaxText.
constexpr unsigned long kMaxEncodeInput = 3ul * (kMaxText / 4);

// Buffers are whole multiples of 4096 bytes and always more than n.
void prepare(unsigned char*& buffer, unsigned long& capacity, unsigned long n)
{
    if (capacity <= n) {
        // Example: n = 4096 needs 8192 bytes, and n = 0 gets 4096. The new block is allocated
        // before the old one is freed, so a failing new leaves the buffer and its capacity
        // unchanged.
        const unsigned long size = (n / kBlock + 1) * kBlock;
        auto* fresh = new unsigned char[size];
        delete[] buffer;
        buffer = fresh;
        capacity = size;
    }
    // The whole capacity is cleared, not just n bytes. Earlier contents are therefore gone, and a
    // zero byte follows whatever is later written up to n.
    std::memset(buffer, 0, capacity);
}

} // namespace

Base64Coder::Base64Coder()
    : m_pDBuffer(nullptr), m_pEBuffer(nullptr), m_nDBufLen(0), m_nEBufLen(0), m_nDDataLen(0), m_nEDataLen(0)
{
}

Base64Coder::~Base64Coder()
{
    delete[] m_pDBuffer;
    delete[] m_pEBuffer;
}

const unsigned char* Base64Coder::keepAside(const unsigned char* p, unsigned long n,
                                            std::vector<unsigned char>& aside) const
{
    // std::less gives a total order over any pointers, whereas < between unrelated arrays is
    // unspecified.
    const std::less<const void*> lt;
    const auto in = [&](const unsigned char* b, unsigned long size) { return b && !lt(p, b) && lt(p, b + size); };
    if (!in(m_pDBuffer, m_nDBufLen) && !in(m_pEBuffer, m_nEBufLen))
        return p;
    // Only the start pointer is tested. prepare would clear or free the buffer these bytes live
    // in, so they are copied first and the copy is read instead.
    aside.assign(p, p + n);
    return aside.data();
}

void Base64Coder::refuse()
{
    // Both results are emptied, so a refused call leaves no stale output from an earlier one.
    AllocEncode(0);
    AllocDecode(0);
}

void Base64Coder::AllocEncode(unsigned long n)
{
    prepare(m_pEBuffer, m_nEBufLen, n);
    m_nEDataLen = 0;
}

void Base64Coder::AllocDecode(unsigned long n)
{
    prepare(m_pDBuffer, m_nDBufLen, n);
    m_nDDataLen = 0;
}

void Base64Coder::SetDecodeBuffer(const unsigned char* bytes, unsigned long n)
{
    // The bytes may be this coder's own earlier result.
    std::vector<unsigned char> aside;
    bytes = keepAside(bytes, n, aside);
    AllocDecode(n);
    if (n)
        std::memcpy(m_pDBuffer, bytes, n);
    m_nDDataLen = n;
}

void Base64Coder::SetEncodeBufferA(const unsigned char* text, unsigned long n)
{
    std::vector<unsigned char> aside;
    text = keepAside(text, n, aside);
    AllocEncode(n);
    // Line breaks, tabs and spaces inside the text are dropped so they cannot shift the groups of
    // four.
    for (unsigned long i = 0; i < n; ++i)
        if (!_IsBadMimeChar(text[i]))
            m_pEBuffer[m_nEDataLen++] = text[i];
}

void Base64Coder::SetEncodeBufferW(const wchar_t* text, unsigned int n)
{
    AllocEncode(n);
    for (unsigned int i = 0; i < n; ++i) {
        // Only the low byte of each wide character is kept: 0x0141 becomes 0x41.
        const auto c = static_cast<unsigned char>(text[i] & 0xFF);
        if (!_IsBadMimeChar(c))
            m_pEBuffer[m_nEDataLen++] = c;
    }
}

bool Base64Coder::_IsBadMimeChar(unsigned char c)
{
    return (c >= 0x07 && c <= 0x0D) || c == 0x20;
}

void Base64Coder::_EncodeRaw(TempBucket& raw, const TempBucket& bytes)
{
    const unsigned char* b = bytes.nData;
    // Example: 'M', 'a', 'n' (0x4D 0x61 0x6E) split into the values 19, 22, 5 and 46.
    raw.nData[0] = static_cast<unsigned char>(b[0] >> 2);
    raw.nData[1] = static_cast<unsigned char>(((b[0] & 0x03) << 4) | (b[1] >> 4));
    raw.nData[2] = static_cast<unsigned char>(((b[1] & 0x0F) << 2) | (b[2] >> 6));
    raw.nData[3] = static_cast<unsigned char>(b[2] & 0x3F);
    raw.nSize = bytes.nSize;
}

void Base64Coder::_DecodeRaw(TempBucket& bytes, const TempBucket& raw)
{
    // Masking keeps a kPad value of 255 within six bits, where it reads as 63.
    const unsigned char v0 = raw.nData[0] & 0x3F, v1 = raw.nData[1] & 0x3F;
    const unsigned char v2 = raw.nData[2] & 0x3F, v3 = raw.nData[3] & 0x3F;
    bytes.nData[0] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    bytes.nData[1] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
    bytes.nData[2] = static_cast<unsigned char>((v2 << 6) | v3);
    bytes.nData[3] = 0;
    bytes.nSize = raw.nSize;
}

void Base64Coder::_EncodeToBuffer(const TempBucket& raw, unsigned char* out)
{
    TempBucket values;
    _EncodeRaw(values, raw);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(detail::kBase64Alphabet[values.nData[i]]);
    // The caller zeroes the missing input bytes; the characters they produce are then overwritten
    // with '='.
    if (raw.nSize == 1)
        out[2] = out[3] = '=';
    else if (raw.nSize == 2)
        out[3] = '=';
}

int Base64Coder::_DecodeToBuffer(const TempBucket& bucket, unsigned char* out)
{
    TempBucket bytes;
    _DecodeRaw(bytes, bucket);
    int valid = 0;
    for (int i = 0; i < 3; ++i) {
        out[i] = bytes.nData[i];
        valid += bytes.nData[i] != 255;
    }
    return valid;
}

bool Base64Coder::Encode(const unsigned char* bytes, unsigned long n)
{
    if (n > kMaxEncodeInput) {
        refuse();
        return false;
    }
    SetDecodeBuffer(bytes, n);
    // 2n characters are enough: encoding takes four characters per started group of three bytes,
    // which is at most 2n once n is 4 or more. Shorter input fits in the minimum 4096-byte buffer.
    // For example, n = 4 gives 8 characters.
    AllocEncode(2 * n);
    const unsigned char* in = m_pDBuffer;
    unsigned long i = 0;
    for (; i + 3 <= n; i += 3) {
        const TempBucket group = {{in[i], in[i + 1], in[i + 2], 0}, 3};
        _EncodeToBuffer(group, m_pEBuffer + m_nEDataLen);
        m_nEDataLen += 4;
    }
    if (i < n) {
        TempBucket group = {{in[i], 0, 0, 0}, static_cast<unsigned char>(n - i)};
        if (n - i == 2)
            group.nData[1] = in[i + 1];
        _EncodeToBuffer(group, m_pEBuffer + m_nEDataLen);
        m_nEDataLen += 4;
    }
    return true;
}

void Base64Coder::decodeFiltered()
{
    const unsigned char* text = m_pEBuffer;
    // 64-bit index: with a 32-bit one, i + 4 wraps to 0 on a text of
    // 2^32 - 4 characters or more and the loop starts over.
    const unsigned long length = m_nEDataLen;
    unsigned int pads = 0;
    unsigned long i = 0;
    for (; i + 4 <= length; i += 4) {
        TempBucket values = {{m_DecodeTable[text[i]], m_DecodeTable[text[i + 1]], m_DecodeTable[text[i + 2]],
                              m_DecodeTable[text[i + 3]]},
                             4};
        // pads is reset for every group, so only the last full group's padding is taken off the
        // length.
        pads = 0;
        // Padding in the third place implies padding in the fourth, so both values become zero.
        if (values.nData[2] == kPad) {
            values.nData[2] = values.nData[3] = 0;
            pads = 2;
        } else if (values.nData[3] == kPad) {
            values.nData[3] = 0;
            pads = 1;
        }
        _DecodeToBuffer(values, m_pDBuffer + m_nDDataLen);
        m_nDDataLen += 3;
    }
    // Example: a last group with kPad in its fourth place writes 3 bytes and keeps 2.
    m_nDDataLen -= pads;
    const unsigned int rest = static_cast<unsigned int>(length - i);
    if (rest) {
        TempBucket values = {{0, 0, 0, 0}, static_cast<unsigned char>(rest)};
        for (unsigned int k = 0; k < rest; ++k)
            values.nData[k] = m_DecodeTable[text[i + k]];
        TempBucket bytes;
        _DecodeRaw(bytes, values);
        // This handles a tail without padding: 3 characters give 2 bytes, 2 give 1, and a lone
        // character is still kept as 1 byte.
        const unsigned int produced = rest > 1 ? rest - 1 : 1;
        std::memcpy(m_pDBuffer + m_nDDataLen, bytes.nData, produced);
        m_nDDataLen += produced;
    }
}

bool Base64Coder::_DecodeA(const unsigned char* text, unsigned long n)
{
    if (n > kMaxText) {
        refuse();
        return false;
    }
    SetEncodeBufferA(text, n);
    // n bytes is more room than the filtered text needs, since it yields at most 3 bytes for every
    // 4 characters.
    AllocDecode(n);
    decodeFiltered();
    return true;
}

bool Base64Coder::_DecodeW(const wchar_t* text, unsigned int n)
{
    SetEncodeBufferW(text, n);
    AllocDecode(n);
    decodeFiltered();
    return true;
}

bool Base64Coder::DecodeA(const unsigned char* text, unsigned int n)
{
    return _DecodeA(text, n);
}

bool Base64Coder::DecodeA(const CQoStringA& text)
{
    const CQoStringA shared(text);
    return _DecodeA(reinterpret_cast<const unsigned char*>(shared.GetString()), shared.GetLength());
}

bool Base64Coder::DecodeW(const wchar_t* text)
{
    // A null pointer decodes as empty text, which clears both results.
    const std::size_t n = text ? std::wcslen(text) : 0;
    if (n > kMaxText) {
        refuse();
        return false;
    }
    return _DecodeW(text, static_cast<unsigned int>(n));
}

// The pointer is valid only until the next call refills the decode buffer; a zero byte follows the
// data.
const unsigned char* Base64Coder::DecodedBuffer(unsigned long* length) const
{
    if (length)
        *length = m_nDDataLen;
    return m_pDBuffer;
}

const char* Base64Coder::EncodedBuffer(unsigned int* length) const
{
    if (length)
        *length = m_nEDataLen;
    // The text is followed by a zero byte because every buffer is larger than its data.
    return reinterpret_cast<const char*>(m_pEBuffer);
}

} // namespace KivLegacy
