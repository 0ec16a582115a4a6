// Key derivation, secrets and the page codec, against OpenSSL's own
// PBKDF2 and against themselves: what the file format rests on.
#include "format/codec.h"
#include "format/hmac4.h"
#include "format/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QTest>

#include <cstring>
#include <set>
#include <vector>

using namespace tarnel;

// Checks key derivation, secret parsing, page encryption and the stream cipher, taking OpenSSL's
// PBKDF2, CBC and HMAC as the reference where one exists and otherwise comparing results with each
// other. Qt Test runs each slot once per row of the _data slot of the same name, and QFETCH reads
// that row's columns by name and type. The page tests share one path: settings and a secret give
// Keys, Keys give a PageCodec, and patterned pages go through encryption, decryption and
// deliberate damage. Slots keep no state in the class, so they can run in any order.
class TestCodec : public QObject {
    Q_OBJECT

private slots:
    void derivationMatchesOpenSsl_data();
    void derivationMatchesOpenSsl();
    void secretForms_data();
    void secretForms();
    void pageRoundTripAndTamper_data();
    void pageRoundTripAndTamper();
    void runEncryptsAsPageByPage_data();
    void runEncryptsAsPageByPage();
    void fourLaneHmacMatchesOpenSsl();
    void runDecryptsAsPageByPage_data();
    void runDecryptsAsPageByPage();
    void streamCipherIsOffsetBased();
};

void TestCodec::derivationMatchesOpenSsl_data()
{
    QTest::addColumn<QByteArray>("pass");
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("kdfDigest"); // -1: the profile's own
    QTest::newRow("empty") << QByteArray() << 4 << -1;
    QTest::newRow("short") << QByteArray("secret") << 4 << -1;
    // HMAC takes a key of up to one hash block as it is and hashes a longer one first. The 128 and
    // 129 byte rows sit on either side of that limit for a 128-byte block; the 64 and 65 byte rows
    // below do so for SHA-1, whose block is 64 bytes.
    QTest::newRow("block size") << QByteArray(128, 'k') << 4 << -1;
    QTest::newRow("longer than a block: hashed first") << QByteArray(129, 'k') << 4 << -1;
    QTest::newRow("utf-8") << QByteArray("密码 'x'") << 4 << -1;
    QTest::newRow("older profile") << QByteArray("secret") << 3 << -1;
    // SHA-1 gives 20 bytes a block: the key takes two PBKDF2 blocks.
    QTest::newRow("version 1") << QByteArray("secret") << 1 << -1;
    QTest::newRow("SHA-1, block size") << QByteArray(64, 'k') << 2 << -1;
    QTest::newRow("SHA-1, longer than a block") << QByteArray(65, 'k') << 3 << -1;
    QTest::newRow("SHA-256") << QByteArray("secret") << 4 << int(Digest::SHA256);
    QTest::newRow("SHA-256, longer than a block") << QByteArray(65, 'k') << 4 << int(Digest::SHA256);
}

// The fast PBKDF2 must equal OpenSSL's for every key shape; both keys come
// out of the same formula as the format describes.
void TestCodec::derivationMatchesOpenSsl()
{
    QFETCH(QByteArray, pass);
    QFETCH(int, profile);
    QFETCH(int, kdfDigest);
    CipherSettings p = CipherSettings::get(ProfileId(profile));
    // p is a copy, so replacing the digest here leaves the profile itself as it was for the rows
    // that follow.
    if (kdfDigest >= 0)
        p.kdfAlgorithm = Digest(kdfDigest);
    uint8_t salt[kSaltSize];
    // Every salt byte differs, so a swapped or skipped byte changes the result. The cast wraps: i
    // = 14 gives 241, i = 15 gives 258, stored as 2.
    for (int i = 0; i < kSaltSize; ++i)
        salt[i] = uint8_t(i * 17 + 3);
    Secret secret(pass.constData(), size_t(pass.size()));
    KeysPtr keys = Keys::derive(secret, p, salt);
    QVERIFY(keys);

    // The reference keys are built in two steps: the passphrase and salt give enc, then enc itself
    // serves as the password for hmac. The second step therefore cannot be computed before the
    // first.
    uint8_t enc[kKeySize], hmac[kKeySize], hmacSalt[kSaltSize];
    QVERIFY(PKCS5_PBKDF2_HMAC(pass.constData(), pass.size(), salt, kSaltSize, p.kdfIterations, mdOf(p.kdfAlgorithm),
                              kKeySize, enc));
    // The second derivation uses the same salt with each byte XORed with 0x3a, so the first byte,
    // 3, becomes 0x39. This and the count of 2 iterations below are part of the format: changing
    // either gives a different HMAC key.
    for (int i = 0; i < kSaltSize; ++i)
        hmacSalt[i] = salt[i] ^ 0x3a;
    QVERIFY(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(enc), kKeySize, hmacSalt, kSaltSize, 2, mdOf(p.kdfAlgorithm),
                              kKeySize, hmac));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(keys->encKey()), kKeySize),
             QByteArray(reinterpret_cast<const char *>(enc), kKeySize));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(keys->hmacKey()), kKeySize),
             QByteArray(reinterpret_cast<const char *>(hmac), kKeySize));
    QCOMPARE(std::memcmp(keys->salt(), salt, kSaltSize), 0);
}

void TestCodec::secretForms_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<bool>("withSalt");
    // 64 hex digits make 32 key bytes of 0xaa, and the 32 digits of salt make 16 zero bytes.
    // secretForms() relies on both values when it looks at first bytes.
    const QByteArray key(64, 'a');
    const QByteArray salt(32, '0');
    QTest::newRow("passphrase") << QByteArray("secret") << false << false;
    QTest::newRow("raw key") << "x'" + key + "'" << true << false;
    QTest::newRow("raw key, capitals") << "X'" + key.toUpper() + "'" << true << false;
    QTest::newRow("raw key with salt") << "x'" + key + salt + "'" << true << true;
    // A text that misses the raw form in any way is no error: it counts as a passphrase, with its
    // x and quotes included. Here 62 digits would make only 31 bytes.
    QTest::newRow("too short for a key") << "x'" + key.left(62) + "'" << false << false;
    QTest::newRow("not hex") << "x'" + key.left(63) + "g'" << false << false;
    QTest::newRow("unclosed") << "x'" + key << false << false;
}

void TestCodec::secretForms()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, raw);
    QFETCH(bool, withSalt);
    Secret secret(text.constData(), size_t(text.size()));
    QCOMPARE(secret.isRawKey(), raw);
    QCOMPARE(secret.hasSalt(), withSalt);
    // For a raw key, bytes() holds the decoded 32 bytes, not the hex text; for a passphrase it
    // holds the text unchanged.
    if (raw) {
        QCOMPARE(secret.size(), size_t(kKeySize));
        QCOMPARE(secret.bytes()[0], uint8_t(0xaa));
    } else {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(secret.bytes()), int(secret.size())), text);
    }
    // A raw key is used as the encryption key as it is; its salt, if given,
    // replaces the file's.
    uint8_t fileSalt[kSaltSize] = {9};
    KeysPtr keys = Keys::derive(secret, CipherSettings::get(ProfileId::V4), fileSalt);
    if (raw)
        QCOMPARE(keys->encKey()[0], uint8_t(0xaa));
    // The file salt starts with 9 and the salt in the secret with 0, so the first byte alone tells
    // which of the two was kept.
    QCOMPARE(keys->salt()[0], withSalt ? uint8_t(0) : uint8_t(9));
}

void TestCodec::pageRoundTripAndTamper_data()
{
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("pgno");
    QTest::newRow("current, page 1") << 4 << 1;
    QTest::newRow("current, page 7") << 4 << 7;
    QTest::newRow("older, page 1") << 3 << 1;
    // 300 is 0x012c, so this page number needs more than one byte.
    QTest::newRow("older, page 300") << 3 << 300;
}

void TestCodec::pageRoundTripAndTamper()
{
    QFETCH(int, profile);
    QFETCH(int, pgno);
    const CipherSettings &p = CipherSettings::get(ProfileId(profile));
    // The length is 67: two characters for x', 64 hex digits and the closing quote. The literal is
    // passed with its size, so the two must change together.
    Secret secret("x'" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff" "'", 67);
    PageCodec codec(Keys::deriveNew(secret, p));
    QVERIFY(codec.ok());
    std::vector<uint8_t> plain(size_t(p.pageSize)), cipher(plain.size()), back(plain.size()), again(plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 7);
    // On disk the first 16 bytes of page 1 hold the salt, so decrypt() has to put the SQLite
    // header back. The full comparison below holds only if the plain page starts with that header.
    if (pgno == 1)
        std::memcpy(plain.data(), kSqliteHeader, 16);
    const int content = p.pageSize - p.reserve;
    // The reserve carries the IV and HMAC, not page text. It is zero here because back is compared
    // over the whole page, reserve included.
    std::fill(plain.begin() + content, plain.end(), 0);

    QVERIFY(codec.encrypt(uint32_t(pgno), plain.data(), cipher.data()));
    QVERIFY(codec.decrypt(uint32_t(pgno), cipher.data(), back.data()));
    QCOMPARE(back, plain);
    if (pgno == 1)
        QCOMPARE(std::memcmp(cipher.data(), codec.keys()->salt(), kSaltSize), 0);
    // A fresh IV on every write: the same page never encrypts the same way.
    QVERIFY(codec.encrypt(uint32_t(pgno), plain.data(), again.data()));
    // The first 16 bytes are left out because on page 1 they are the salt, which is the same in
    // both results.
    QVERIFY(std::memcmp(again.data() + 16, cipher.data() + 16, size_t(content - 16)) != 0);

    // Every part the HMAC covers is checked: text, IV, HMAC, page number.
    for (int at : {pgno == 1 ? 16 : 0, content - 1, content, content + 16, content + 16 + p.hmacSize() - 1}) {
        // The offsets are the first and last enciphered bytes, the first byte of the IV, and the
        // first and last bytes of the HMAC. Each round damages a new copy, so exactly one bit is
        // wrong at a time.
        std::vector<uint8_t> bad = cipher;
        bad[size_t(at)] ^= 1;
        QVERIFY2(!codec.decrypt(uint32_t(pgno), bad.data(), back.data()), qPrintable(QString::number(at)));
    }
    // The page is intact but is read under the next number, as if it had been moved within the
    // file; the page number in the HMAC makes this fail.
    QVERIFY(!codec.decrypt(uint32_t(pgno + 1), cipher.data(), back.data()));
    PageCodec other(Keys::deriveNew(Secret("other", 5), p));
    QVERIFY(!other.decrypt(uint32_t(pgno), cipher.data(), back.data()));
}

void TestCodec::runEncryptsAsPageByPage_data()
{
    QTest::addColumn<int>("profile");
    QTest::addColumn<QString>("change"); // from the profile's defaults
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::newRow("current, page 1 alone") << 4 << QString() << 1 << 1;
    QTest::newRow("current, one page") << 4 << QString() << 5 << 1;
    QTest::newRow("current, one group of chains") << 4 << QString() << 2 << 8;
    QTest::newRow("current, from page 1, groups and a rest") << 4 << QString() << 1 << 19;
    QTest::newRow("current, past one draw of IVs") << 4 << QString() << 3 << 130;
    QTest::newRow("older, from page 1") << 3 << QString() << 1 << 70;
    QTest::newRow("no HMAC (past page 1, whose header decrypt checks)") << 4 << QStringLiteral("no hmac") << 2 << 20;
    QTest::newRow("plaintext header") << 4 << QStringLiteral("header") << 1 << 20;
    QTest::newRow("reserve past the codec's, padded") << 4 << QStringLiteral("reserve") << 1 << 20;
    QTest::newRow("page size 65536") << 4 << QStringLiteral("64k") << 1 << 10;
}

// A run of pages encrypts as the format has it, page by page: each one
// AES-256-CBC under its own IV (checked against OpenSSL's CBC directly),
// read back by decrypt(), with IVs that never repeat.
void TestCodec::runEncryptsAsPageByPage()
{
    QFETCH(int, profile);
    QFETCH(QString, change);
    QFETCH(int, first);
    QFETCH(int, count);
    // A copy again, since the changes below must not reach the other rows. The codec gets its
    // settings through the keys, so p has to be final before deriveNew().
    CipherSettings p = CipherSettings::get(ProfileId(profile));
    if (change == QLatin1String("no hmac"))
        p.useHmac = false;
    else if (change == QLatin1String("header"))
        p.plaintextHeaderSize = 32;
    else if (change == QLatin1String("reserve"))
        p.reserve = p.usedReserve() + 16;
    else if (change == QLatin1String("64k"))
        p.pageSize = 65536;
    PageCodec codec(Keys::deriveNew(Secret("x'" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff" "'", 67), p));
    QVERIFY(codec.ok());
    const size_t P = size_t(p.pageSize);
    // Asked for after the change to p, so that content marks the end of the text and the start of
    // the IV in the layout this row uses.
    const int content = p.pageSize - p.usedReserve();
    std::vector<uint8_t> plain(P * size_t(count)), cipher(plain.size());
    // i * 7 repeats every 256 bytes, so pages whose size is a multiple of 256 would all be equal.
    // Adding i / P makes them differ: with 65536-byte pages the second starts with 1, not 0, and
    // pages taken in the wrong order show up.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 7 + i / P);
    for (int k = 0; k < count; ++k)
        std::fill(plain.begin() + long(P) * k + content, plain.begin() + long(P) * (k + 1), 0);
    if (first == 1)
        std::memcpy(plain.data(), kSqliteHeader, 16);
    QVERIFY(codec.encryptRun(uint32_t(first), count, plain.data(), cipher.data()));

    EVP_CIPHER_CTX *cbc = EVP_CIPHER_CTX_new();
    std::set<std::vector<uint8_t>> ivs;
    for (int k = 0; k < count; ++k) {
        const uint32_t pgno = uint32_t(first + k);
        const uint8_t *page = cipher.data() + P * size_t(k);
        const uint8_t *iv = page + content;
        // Only page 1 has a part that is not enciphered: the plaintext header if one is set, here
        // 32 bytes, or else the salt. On other pages the text starts at 0.
        const int begin = pgno == 1 ? (p.plaintextHeaderSize ? p.plaintextHeaderSize : kSaltSize) : 0;
        std::vector<uint8_t> expected(size_t(content - begin));
        int len = 0;
        QVERIFY(EVP_EncryptInit_ex(cbc, EVP_aes_256_cbc(), nullptr, codec.keys()->encKey(), iv) == 1);
        // EVP_EncryptUpdate puts out whole 16-byte blocks only. The comparison over the full
        // length thus needs content - begin to be a multiple of 16, and then nothing is left for a
        // final call.
        EVP_CIPHER_CTX_set_padding(cbc, 0);
        QVERIFY(EVP_EncryptUpdate(cbc, expected.data(), &len, plain.data() + P * size_t(k) + begin,
                                  content - begin) == 1);
        QVERIFY2(std::memcmp(expected.data(), page + begin, expected.size()) == 0, qPrintable(QString::number(pgno)));
        if (pgno == 1 && p.plaintextHeaderSize)
            QCOMPARE(std::memcmp(page, plain.data(), size_t(p.plaintextHeaderSize)), 0);
        else if (pgno == 1)
            QCOMPARE(std::memcmp(page, codec.keys()->salt(), kSaltSize), 0);
        std::vector<uint8_t> back(P);
        QVERIFY2(codec.decrypt(pgno, page, back.data()), qPrintable(QString::number(pgno)));
        // Only the text is compared, as the reserve of a decrypted page is not part of what this
        // test promises.
        QCOMPARE(std::memcmp(back.data(), plain.data() + P * size_t(k), size_t(content)), 0);
        ivs.insert(std::vector<uint8_t>(iv, iv + 16));
    }
    EVP_CIPHER_CTX_free(cbc);
    // The set drops duplicates, so its size equals count only if no two pages of the run share an
    // IV.
    QCOMPARE(int(ivs.size()), count);
}

// Four messages' HMAC-SHA512 at once equals OpenSSL's one by one, at every
// length of the last block: with the suffix and padding in one block or two.
void TestCodec::fourLaneHmacMatchesOpenSsl()
{
    // QSKIP returns from the slot, so no Hmac4 is constructed on a CPU that cannot run it.
    if (!Hmac4::available())
        QSKIP("this CPU has no AVX2");
    const uint8_t key[32] = {1, 2, 3, 250};
    Hmac4 hmac(key, sizeof key);
    // The hashed message is size + 4 bytes, and SHA-512 padding needs at least 17 more in 128-byte
    // blocks. 107 + 4 + 17 = 128 just fits one block, 108 spills into a second, 124 + 4 fills a
    // block exactly, and at 127 the suffix itself crosses the boundary.
    for (size_t size : {0, 1, 64, 107, 108, 123, 124, 127, 128, 4032, 65472}) {
        std::vector<uint8_t> data[4], mac[4];
        const uint8_t *in[4];
        uint8_t *out[4];
        uint8_t suffix[4][4];
        for (int l = 0; l < 4; ++l) {
            // The extra byte keeps data() pointing at real storage when size is 0. It is not part
            // of the message: the reference below copies only size bytes.
            data[l].resize(size + 1);
            // The lane number enters both the data and the suffix, so results that land in the
            // wrong lane do not match. i / 251 keeps the pattern from repeating every 256 bytes.
            for (size_t i = 0; i < data[l].size(); ++i)
                data[l][i] = uint8_t(i * 31 + size_t(l) * 7 + i / 251);
            mac[l].resize(64);
            in[l] = data[l].data();
            out[l] = mac[l].data();
            for (int i = 0; i < 4; ++i)
                suffix[l][i] = uint8_t(l * 4 + i + 1);
        }
        hmac.mac(in, size, suffix, out);
        for (int l = 0; l < 4; ++l) {
            // OpenSSL gets data and suffix as one contiguous message, which is what mac() must
            // equal although it takes them separately.
            std::vector<uint8_t> message(data[l].begin(), data[l].begin() + long(size));
            message.insert(message.end(), suffix[l], suffix[l] + 4);
            uint8_t expected[64];
            unsigned len = 0;
            QVERIFY(HMAC(EVP_sha512(), key, sizeof key, message.data(), message.size(), expected, &len));
            QVERIFY2(std::memcmp(expected, mac[l].data(), 64) == 0,
                     qPrintable(QStringLiteral("size %1, lane %2").arg(size).arg(l)));
        }
    }
}

void TestCodec::runDecryptsAsPageByPage_data()
{
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("extraReserve");
    QTest::addColumn<int>("first");
    QTest::newRow("version 4") << 4 << 0 << 2;
    QTest::newRow("version 4 from page 1") << 4 << 0 << 1;
    QTest::newRow("version 4, the MAC's last input in two blocks") << 4 << 70 << 2;
    QTest::newRow("version 3 (SHA-1)") << 3 << 0 << 2;
}

// A run of pages decrypts as decrypt() does page by page, and stops at the
// first page that does not authenticate, wherever it lies among the pages
// authenticated together.
void TestCodec::runDecryptsAsPageByPage()
{
    QFETCH(int, profile);
    QFETCH(int, extraReserve);
    QFETCH(int, first);
    CipherSettings p = CipherSettings::get(ProfileId(profile));
    // The reserve is set explicitly to what the codec uses plus the row's extra, so the end of the
    // text moves with extraReserve.
    p.reserve = p.usedReserve() + extraReserve;
    PageCodec codec(Keys::deriveNew(Secret("x'" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff" "'", 67), p));
    QVERIFY(codec.ok());
    const size_t P = size_t(p.pageSize);
    const int content = p.pageSize - p.reserve;
    constexpr int kCount = 11;
    std::vector<uint8_t> plain(P * kCount, 0), cipher(plain.size()), back(plain.size());
    for (int k = 0; k < kCount; ++k)
        for (int i = 0; i < content; ++i)
            plain[P * size_t(k) + size_t(i)] = uint8_t(i * 13 + k);
    if (first == 1)
        std::memcpy(plain.data(), kSqliteHeader, 16);
    QVERIFY(codec.encryptRun(uint32_t(first), kCount, plain.data(), cipher.data()));
    QCOMPARE(codec.decryptRun(uint32_t(first), kCount, cipher.data(), back.data()), kCount);
    for (int k = 0; k < kCount; ++k)
        QVERIFY2(std::memcmp(back.data() + P * size_t(k), plain.data() + P * size_t(k), size_t(content)) == 0,
                 qPrintable(QString::number(k)));
    // decryptRun() returns how many pages came out before the first bad one, which equals that
    // page's index from 0: damage at index 6 gives 6. Offset 40 lies past the salt, so it hits
    // enciphered text on page 1 too.
    for (int bad : {0, 1, 2, 3, 4, 6, 9, 10}) {
        std::vector<uint8_t> tampered = cipher;
        tampered[P * size_t(bad) + 40] ^= 1;
        QCOMPARE(codec.decryptRun(uint32_t(first), kCount, tampered.data(), back.data()), bad);
    }
}

void TestCodec::streamCipherIsOffsetBased()
{
    StreamCipher stream;
    QVERIFY(stream.ok());
    const std::vector<uint8_t> clear(1000, 0x5a);
    std::vector<uint8_t> whole = clear, pieces = whole, shifted = whole;
    // apply() works in place. 12345 is 771 * 16 + 9, so the stream is entered in the middle of a
    // 16-byte block rather than at its start.
    QVERIFY(stream.apply(whole.data(), int(whole.size()), 12345));
    // Enciphered: no 16-byte run is left as it was, and the same bytes at
    // another offset come out otherwise.
    for (size_t i = 0; i + 16 <= whole.size(); i += 16)
        QVERIFY2(std::memcmp(whole.data() + i, clear.data() + i, 16) != 0, qPrintable(QString::number(i)));
    // A shift of exactly 16 keeps the position within the block the same, so the results can
    // differ only if the block's own number counts too.
    QVERIFY(stream.apply(shifted.data(), int(shifted.size()), 12345 + 16));
    QVERIFY(shifted != whole);
    // Any split at any offset sees the same key stream.
    int at = 0;
    // The sizes add up to 1000, the whole buffer. They cover a piece inside one block, pieces that
    // cross block boundaries and a long one, each at the offset where the last ended.
    for (int size : {1, 15, 16, 17, 100, 851}) {
        QVERIFY(stream.apply(pieces.data() + at, size, 12345 + at));
        at += size;
    }
    QCOMPARE(pieces, whole);
    // Applying the same stream at the same offset a second time undoes the first, so there is no
    // separate call to decipher.
    QVERIFY(stream.apply(whole.data(), int(whole.size()), 12345));
    QCOMPARE(whole, clear);
}

// The main function made here creates no QCoreApplication, so tests added to this class cannot
// count on one. The .moc include has to stay because a Q_OBJECT class is defined in this source
// file.
QTEST_APPLESS_MAIN(TestCodec)
#include "tst_codec.moc"
