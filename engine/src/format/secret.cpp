// The user's secret as the interface takes it, and the wipe of copies of it.
#include <tarnel/secret.h>

#include "format/keys.h"

#include <openssl/crypto.h>

#include <cstring>

namespace tarnel {

namespace {

// Decodes x'<hex>' into out; false when the text is not of that form.
bool decodeHexLiteral(const uint8_t *text, size_t size, std::vector<uint8_t> &out)
{
    if (size < 3 || (text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text[size - 1] != '\'')
        return false;
    const size_t digits = size - 3;
    if (digits % 2)
        return false;
    out.assign(digits / 2, 0);
    for (size_t i = 0; i < digits; i += 2) {
        const int hi = hexValue(char(text[2 + i]));
        const int lo = hexValue(char(text[3 + i]));
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(out.data(), out.size());
            out.clear();
            return false;
        }
        out[i / 2] = uint8_t(hi << 4 | lo);
    }
    return true;
}

} // namespace

void secureWipe(void *data, size_t size) noexcept
{
    OPENSSL_cleanse(data, size);
}

Secret::Secret(const void *data, size_t size)
{
    const auto *text = static_cast<const uint8_t *>(data);
    std::vector<uint8_t> raw;
    if (decodeHexLiteral(text, size, raw) && (raw.size() == kKeySize || raw.size() == kKeySize + kSaltSize)) {
        m_raw = true;
        m_rawHasSalt = raw.size() == kKeySize + kSaltSize;
        m_bytes.assign(raw.begin(), raw.begin() + kKeySize);
        if (m_rawHasSalt)
            std::memcpy(m_salt.data(), raw.data() + kKeySize, kSaltSize);
        OPENSSL_cleanse(raw.data(), raw.size());
    } else {
        if (!raw.empty())
            OPENSSL_cleanse(raw.data(), raw.size());
        m_bytes.assign(text, text + size);
    }
}

std::unique_ptr<Secret> Secret::clone() const
{
    std::unique_ptr<Secret> copy(new Secret);
    copy->m_bytes = m_bytes;
    copy->m_salt = m_salt;
    copy->m_raw = m_raw;
    copy->m_rawHasSalt = m_rawHasSalt;
    return copy;
}

Secret::~Secret()
{
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    OPENSSL_cleanse(m_salt.data(), m_salt.size());
}

} // namespace tarnel
