// SPDX-License-Identifier: MIT
// The token's objects: the four fixed objects and their attributes, who may
// see them, reading them, the refused changes, and the search.
#include "guardpage.hpp"
#include "hex.hpp"
#include "module.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include <wincrypt.h>
#elif VELMORVAULT_HAVE_OPENSSL
#include <openssl/asn1.h>
#include <openssl/x509.h>
#endif

using namespace vv;

namespace {

using Bytes = std::vector<unsigned char>;
using Handles = std::vector<CK_OBJECT_HANDLE>;

// Drives a PKCS #11 library through its function list and compares what it answers for object
// handles 1 to 4 with tables of expected values. The read helpers build on each other: lengthOf
// asks for a length, get reads into a padded buffer, and expectValue and expectWithheld combine
// the two into full checks. Parameterized suites take one table row per test, and AsNeeded logs in
// first when the row asks for it. The helpers work on session 1, which the Open fixture has
// opened. Searches run as startSearch, then findOnce or findAll, and share one list of pending
// results inside the module, so the order of calls within a test matters.
constexpr CK_ULONG unavailable = ~CK_ULONG{0};  // CK_UNAVAILABLE_INFORMATION: every bit set
// A nonzero pattern, so that a stray zero byte or terminating NUL written by the module shows up
// as a difference.
constexpr unsigned char fill = 0xA5;            // what caller buffers hold before a call

// A CK_ULONG value as the token hands it out: host byte order, native size.
Bytes ul(CK_ULONG v)
{
    // The width follows the platform's CK_ULONG, 4 or 8 bytes, so the expected lengths in the
    // tables follow it as well.
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
// A text with its terminating NUL, and one without.
Bytes text(const char* s)
{
    // The end pointer is one past strlen, which takes the NUL in: "A data object" gives 14 bytes.
    // The token's labels count that NUL as part of the value, so a comparison built with chars
    // would be a byte short.
    return Bytes(s, s + std::strlen(s) + 1);
}
Bytes chars(const char* s)
{
    // Used where the token stores no terminator, as in the dates ("19990101" is 8 bytes), and for
    // search values that must fail to match because the NUL is missing.
    return Bytes(s, s + std::strlen(s));
}
// Takes its argument by value, so the caller's bytes stay as they are. On top of text it makes a
// value one byte too long, 15 bytes for "A data object".
Bytes withNul(Bytes b)
{
    b.push_back(0);
    return b;
}
// A boolean attribute is a single byte. The search cases rely on that width: the number 1 as a
// CK_ULONG must not match it.
const Bytes yes = {1};
const Bytes no = {0};
// The key and the certificate carry the same CKA_ID, which is how an application pairs them. A
// search for these bytes therefore finds handle 3 alone before login, and 3 and 1 after it.
const Bytes idbytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// The UTC time text as the test computes it on its own.
std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &utc);
    // The clock's value is 16 characters: 14 digits of date and time, then two more that are
    // expected to be zeros. Being fixed in width and ordered from year to second, two such texts
    // compare as strings in time order.
    return std::string(buf) + "00";
}

// The handles hidden until the user logs in. This cannot be read from the object itself in both
// cases: the key (1) has CKA_PRIVATE, but the clock (4) answers that attribute as absent.
bool isPrivate(CK_OBJECT_HANDLE h)
{
    return h == 1 || h == 4;
}

// One record read on its own: the answer, the record's ulValueLen afterwards,
// and the caller's buffer (`capacity` bytes given, 8 more to see overruns).
struct Got {
    CK_RV rv;
    CK_ULONG len;
    Bytes buffer;
};

// Reads from session 1. The module is told of `capacity` bytes while the buffer holds 8 more, so
// an overrun lands in memory the test owns and can be inspected. A capacity of 0 still passes a
// real pointer, which keeps it a read and not a length query.
Got get(CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_ULONG capacity)
{
    Got g{0, 0, Bytes(capacity + 8, fill)};
    CK_ATTRIBUTE a = {type, g.buffer.data(), capacity};
    g.rv = f->C_GetAttributeValue(1, h, &a, 1);
    // The call may change only ulValueLen and the bytes pointed at; the record's type and pointer
    // must come back as they were given.
    EXPECT_EQ(type, a.type);
    EXPECT_EQ(g.buffer.data(), a.pValue);
    g.len = a.ulValueLen;
    return g;
}

// A null pValue turns the read into a length query. The starting length of 12345 is a value no
// attribute here has, so an answer that leaves the field alone is noticed, and so is one that
// treats it as a buffer size.
Got lengthOf(CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a = {type, nullptr, 12345};
    const CK_RV rv = f->C_GetAttributeValue(1, h, &a, 1);
    EXPECT_EQ(nullptr, a.pValue);
    return {rv, a.ulValueLen, {}};
}

// An application's two-call read: the length, then the value.
Bytes value(CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    // The second call gives exactly the room the first one reported, so this also checks that the
    // two answers agree. On a refused length query it stops with an empty result, because the
    // length is then the all-ones marker and no usable size.
    const Got length = lengthOf(f, h, type);
    EXPECT_RV(CKR_OK, length.rv);
    if (length.rv != CKR_OK)
        return {};
    Got g = get(f, h, type, length.len);
    EXPECT_RV(CKR_OK, g.rv);
    // Cuts off the 8 guard bytes that get added, leaving the value alone.
    g.buffer.resize(g.len);
    return g.buffer;
}

// Reads `type` with every kind of buffer: a null one for the length, one of
// exactly that length, a larger one, and one a byte short.
void expectValue(CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, const Bytes& expected)
{
    const CK_ULONG n = static_cast<CK_ULONG>(expected.size());
    const Got length = lengthOf(f, h, type);
    EXPECT_RV(CKR_OK, length.rv);
    EXPECT_EQ(n, length.len);
    // With the exact size the value must just fit, and with 5 spare bytes the reported length must
    // still be n and not the capacity. For an empty value the first round offers 0 bytes and must
    // succeed.
    for (CK_ULONG capacity : {n, n + 5}) {
        const Got g = get(f, h, type, capacity);
        EXPECT_RV(CKR_OK, g.rv) << "buffer of " << capacity;
        EXPECT_EQ(n, g.len) << "buffer of " << capacity;
        EXPECT_EQ(hex(expected), hex(Bytes(g.buffer.begin(), g.buffer.begin() + static_cast<long>(n))));
        // Checks everything behind the value: 8 bytes in the first round, and 13 in the second,
        // where 5 of them were really offered to the module.
        EXPECT_TRUE(std::all_of(g.buffer.begin() + static_cast<long>(n), g.buffer.end(),
                                [](unsigned char c) { return c == fill; }))
            << "written past the value with a buffer of " << capacity;
    }
    // An empty value has no buffer that is one byte too short, and n - 1 would wrap around to a
    // huge unsigned capacity.
    if (n > 0) {
        const Got small = get(f, h, type, n - 1);
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, small.rv);
        EXPECT_EQ(unavailable, small.len);
        // The buffer has n - 1 bytes offered plus 8 of padding, so n + 7 in all. Each must still
        // hold the fill, which rules out a truncated copy.
        EXPECT_EQ(hex(Bytes(n + 7, fill)), hex(small.buffer)) << "a value that does not fit is not copied";
    }
}

// A sensitive or absent attribute: neither its length nor a value is handed out.
void expectWithheld(CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV expected)
{
    // Both the length query and the read have to fail with the same code. Handing out the length
    // of a sensitive value would already tell something about it.
    const Got length = lengthOf(f, h, type);
    EXPECT_RV(expected, length.rv);
    EXPECT_EQ(unavailable, length.len);
    const Got g = get(f, h, type, 64);
    EXPECT_RV(expected, g.rv);
    EXPECT_EQ(unavailable, g.len);
    // 64 bytes offered plus 8 of padding make the 72 that must be untouched.
    EXPECT_EQ(hex(Bytes(72, fill)), hex(g.buffer));
}

// For tables whose rows name an object: logged in only where the row's object is private.
template <class Row>
class AsNeeded : public Open, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        // The base class opens session 1 and may fail fatally. The check below then skips the
        // login, since `f` could still be null.
        Open::SetUp();
        // GetParam comes from a base that depends on Row, so it is only found through `this->`.
        // Row can be any type that has a bool member named `user`.
        if (!HasFatalFailure() && this->GetParam().user) {
            ASSERT_RV(CKR_OK, logIn(f));
        }
    }
};

// GoogleTest builds the test's name from this, so row names must be unique within a suite and hold
// only letters, digits and underscores.
const auto rowName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace

// ---- every attribute of the four objects --------------------------------------------

enum class Form { value, none };

// An aggregate filled in by position. `form` selects between the two checks; `bytes` is empty both
// for a withheld attribute and for one whose value is really empty, so `form` and not the size
// tells them apart.
struct AttributeCase {
    const char* name;
    CK_OBJECT_HANDLE handle;
    CK_ATTRIBUTE_TYPE type;
    Form form;
    Bytes bytes;
    // Worked out from `handle` when a row leaves it out, so it has to stay declared after that
    // member. Rows for handles 1 and 4 log in, rows for 2 and 3 run without a login.
    bool user = isPrivate(handle);
};

AttributeCase val(const char* name, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes bytes)
{
    return {name, h, type, Form::value, std::move(bytes)};
}
// The handle is fixed to 1 because the private key is the one object with sensitive attributes in
// the table.
AttributeCase withheld(const char* name, CK_ATTRIBUTE_TYPE type)
{
    return {name, 1, type, Form::none, {}};
}

class Attribute : public AsNeeded<AttributeCase> {};

// Each row makes its own session, so no row depends on what another has read. A row goes through
// either four calls or two: expectValue with its length query and its reads, or expectWithheld
// with one of each.
TEST_P(Attribute, HasItsValueAndLength)
{
    const AttributeCase& c = GetParam();
    if (c.form == Form::value)
        expectValue(f, c.handle, c.type, c.bytes);
    else
        expectWithheld(f, c.handle, c.type, CKR_ATTRIBUTE_SENSITIVE);
}

// Adding an attribute here usually means changing the counts in the object size table too. The
// key's rows number 30, 24 with a value and 6 withheld, which is the record count that table
// expects. Key_SubjectIsEmpty is a present attribute of length 0 and must not be confused with an
// absent one.
INSTANTIATE_TEST_SUITE_P(
    Objects, Attribute,
    ::testing::Values(
        val("Key_Class", 1, CKA_CLASS, ul(CKO_PRIVATE_KEY)),
        val("Key_Token", 1, CKA_TOKEN, yes),
        val("Key_Private", 1, CKA_PRIVATE, yes),
        val("Key_Modifiable", 1, CKA_MODIFIABLE, no),
        val("Key_Label", 1, CKA_LABEL, text("An RSA private key object")),
        val("Key_KeyType", 1, CKA_KEY_TYPE, ul(CKK_RSA)),
        val("Key_Id", 1, CKA_ID, idbytes),
        val("Key_StartDate", 1, CKA_START_DATE, chars("19990101")),
        val("Key_EndDate", 1, CKA_END_DATE, chars("19991231")),
        val("Key_Derive", 1, CKA_DERIVE, no),
        val("Key_Local", 1, CKA_LOCAL, no),
        val("Key_SubjectIsEmpty", 1, CKA_SUBJECT, {}),
        val("Key_Sensitive", 1, CKA_SENSITIVE, yes),
        val("Key_SecondaryAuth", 1, CKA_SECONDARY_AUTH, no),
        val("Key_AuthPinFlags", 1, CKA_AUTH_PIN_FLAGS, ul(0)),
        val("Key_Decrypt", 1, CKA_DECRYPT, yes),
        val("Key_Sign", 1, CKA_SIGN, yes),
        val("Key_SignRecover", 1, CKA_SIGN_RECOVER, yes),
        val("Key_Unwrap", 1, CKA_UNWRAP, yes),
        val("Key_Extractable", 1, CKA_EXTRACTABLE, no),
        val("Key_AlwaysSensitive", 1, CKA_ALWAYS_SENSITIVE, no),
        val("Key_NeverExtractable", 1, CKA_NEVER_EXTRACTABLE, no),
        val("Key_Modulus", 1, CKA_MODULUS, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}),
        val("Key_PublicExponent", 1, CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}),
        withheld("Key_PrivateExponent", CKA_PRIVATE_EXPONENT),
        withheld("Key_Prime1", CKA_PRIME_1),
        withheld("Key_Prime2", CKA_PRIME_2),
        withheld("Key_Exponent1", CKA_EXPONENT_1),
        withheld("Key_Exponent2", CKA_EXPONENT_2),
        withheld("Key_Coefficient", CKA_COEFFICIENT),
        val("Data_Class", 2, CKA_CLASS, ul(CKO_DATA)),
        val("Data_Token", 2, CKA_TOKEN, yes),
        val("Data_Private", 2, CKA_PRIVATE, no),
        val("Data_Modifiable", 2, CKA_MODIFIABLE, no),
        val("Data_Label", 2, CKA_LABEL, text("A data object")),
        val("Data_Application", 2, CKA_APPLICATION, text("An Application")),
        val("Data_ObjectId", 2, CKA_OBJECT_ID, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}),
        val("Data_Value", 2, CKA_VALUE, {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF}),
        val("Certificate_Class", 3, CKA_CLASS, ul(CKO_CERTIFICATE)),
        val("Certificate_Token", 3, CKA_TOKEN, yes),
        val("Certificate_Private", 3, CKA_PRIVATE, no),
        val("Certificate_Modifiable", 3, CKA_MODIFIABLE, no),
        val("Certificate_Label", 3, CKA_LABEL, text("A certificate object")),
        val("Certificate_CertificateType", 3, CKA_CERTIFICATE_TYPE, ul(CKC_X_509)),
        val("Certificate_IdIsTheKeys", 3, CKA_ID, idbytes),
        val("Clock_Class", 4, CKA_CLASS, ul(CKO_HW_FEATURE)),
        val("Clock_FeatureType", 4, CKA_HW_FEATURE_TYPE, ul(CKH_CLOCK))),
    rowName);

// What the objects do not have.
struct AbsentCase {
    const char* name;
    CK_OBJECT_HANDLE handle;
    CK_ATTRIBUTE_TYPE type;
    bool user = isPrivate(handle);
};

// Absence is reported apart from sensitivity: CKA_VALUE on the key gives "type invalid", while
// CKA_PRIVATE_EXPONENT gives "sensitive".
class Absent : public AsNeeded<AbsentCase> {};

TEST_P(Absent, IsTypeInvalidEvenForASizeQuery)
{
    expectWithheld(f, GetParam().handle, GetParam().type, CKR_ATTRIBUTE_TYPE_INVALID);
}

// Several of these types exist on another object, such as CKA_ID on the key and the certificate
// but not on the data object. They show that the lookup is made per object and not over the token
// as a whole.
INSTANTIATE_TEST_SUITE_P(Objects, Absent,
                         ::testing::Values(AbsentCase{"KeyHasNoValue", 1, CKA_VALUE},
                                           AbsentCase{"KeyHasNoModulusBits", 1, CKA_MODULUS_BITS},
                                           AbsentCase{"DataHasNoId", 2, CKA_ID},
                                           AbsentCase{"CertificateHasNoApplication", 3, CKA_APPLICATION},
                                           AbsentCase{"ClockHasNoPrivate", 4, CKA_PRIVATE},
                                           AbsentCase{"ClockHasNoToken", 4, CKA_TOKEN},
                                           AbsentCase{"ClockHasNoLabel", 4, CKA_LABEL},
                                           AbsentCase{"VendorDefined", 2, CKA_VENDOR_DEFINED | 1}),
                         rowName);

// ---- the certificate -------------------------------------------------------------

#if VELMORVAULT_HAVE_OPENSSL || defined(_WIN32)
namespace {

// What a certificate parser other than the module's reads of the certificate.
struct Parsed {
    // Stays false when the parser rejects the bytes; the other members then keep their defaults
    // and say nothing about the certificate.
    bool ok = false;
    bool whole = false;       // no bytes after the certificate
    long version = -1;        // 2 for version 3
    std::string subjectLine;  // "/O=.../CN=..."
    std::string issuerLine;
    Bytes subject;  // the Names, DER
    Bytes issuer;
    Bytes serial;  // the serialNumber's contents octets
};

#ifdef _WIN32

// Windows' own parser (crypt32), which holds the serial number as a
// little-endian integer and writes a name as "O=..., CN=...".
std::string oneline(const CERT_NAME_BLOB& name)
{
    char buf[256];
    CertNameToStrA(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, buf, sizeof buf);
    // Brings the name into the form the OpenSSL branch gives, so that both platforms compare with
    // the same literals: "O=A, CN=B" becomes "/O=A/CN=B". The loop ends because a replacement
    // leaves no new ", " behind.
    std::string out = "/" + std::string(buf);
    for (std::size_t at; (at = out.find(", ")) != std::string::npos;)
        out.replace(at, 2, "/");
    return out;
}

// The length of the DER element at the start of `b`, header included.
std::size_t elementLength(const Bytes& b)
{
    // Tag and first length octet are needed to say anything; 0 can then not equal the size of a
    // real certificate.
    if (b.size() < 2)
        return 0;
    std::size_t length = b[1], header = 2;
    // A set high bit means the long form, where the low seven bits count the length octets that
    // follow. For 30 82 01 0A there are two, giving 0x010A = 266, and with a header of 4 the
    // element takes 270 bytes. In the short form the octet is the length itself and the header
    // stays 2.
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < octets && header < b.size(); ++i)
            length = length << 8 | b[header++];
    }
    return header + length;
}

Parsed parse(const Bytes& cert)
{
    Parsed r;
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING, cert.data(), static_cast<DWORD>(cert.size()));
    if (c == nullptr)
        return r;
    const CERT_INFO& info = *c->pCertInfo;
    r.ok = true;
    // The context does not say how many bytes it used, so the outer element's own length is
    // compared with the size of the input.
    r.whole = elementLength(cert) == cert.size();
    r.version = static_cast<long>(info.dwVersion);
    r.subjectLine = oneline(info.Subject);
    r.issuerLine = oneline(info.Issuer);
    r.subject.assign(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData);
    r.issuer.assign(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData);
    r.serial.assign(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    // Turns the little-endian integer into the big-endian order the DER contents have.
    std::reverse(r.serial.begin(), r.serial.end());
    // The names and the serial were copied out above because they point into the context, which
    // ends here.
    CertFreeCertificateContext(c);
    return r;
}

#else

Bytes der(const X509_NAME* name)
{
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, and it must be released with
    // OPENSSL_free. On failure n is not positive and the result is an empty vector.
    const int n = i2d_X509_NAME(name, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

std::string oneline(const X509_NAME* name)
{
    char buf[256];
    return X509_NAME_oneline(name, buf, sizeof buf);
}

// The contents octets of the serialNumber INTEGER, from its own DER encoding.
Bytes serialContents(const ASN1_INTEGER* serial)
{
    // The encoding is taken apart again because the in-memory integer keeps only the magnitude. A
    // serial whose top bit is set has a leading zero octet in DER, and that octet would be lost
    // otherwise.
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &out);
    const unsigned char* p = out;
    long length = 0;
    int tag = 0, cls = 0;
    Bytes b;
    // ASN1_get_object moves p past the tag and length and sets bit 0x80 in its answer on an error.
    // For 02 09 00 9E ... it leaves p at the 00 and a length of 9. Anything but an INTEGER gives
    // an empty result.
    if (n > 0 && !(ASN1_get_object(&p, &length, &tag, &cls, n) & 0x80) && tag == V_ASN1_INTEGER)
        b.assign(p, p + length);
    OPENSSL_free(out);
    return b;
}

Parsed parse(const Bytes& cert)
{
    Parsed r;
    const unsigned char* p = cert.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    if (x == nullptr)
        return r;
    r.ok = true;
    // d2i_X509 advances p to the first byte it did not use, so p reaches the end of the input only
    // when nothing follows the certificate.
    r.whole = p == cert.data() + cert.size();
    r.version = X509_get_version(x);
    r.subjectLine = oneline(X509_get_subject_name(x));
    r.issuerLine = oneline(X509_get_issuer_name(x));
    // The name belongs to the X509 object, so it has to be encoded into a copy before X509_free.
    r.subject = der(X509_get_subject_name(x));
    r.issuer = der(X509_get_issuer_name(x));
    r.serial = serialContents(X509_get_serialNumber(x));
    X509_free(x);
    return r;
}

#endif

}  // namespace

using ObjectsOpen = Open;

// The expected subject, issuer and serial come from parsing the token's own CKA_VALUE, not from
// constants. The attributes and the certificate therefore have to agree byte for byte, header
// octets of the names included.
TEST_F(ObjectsOpen, CertificateIsTheTokensOwnAndItsPartsStandInIt)
{
    const Bytes cert = value(f, 3, CKA_VALUE);
    const Parsed x = parse(cert);
    // Fatal, because the remaining checks would otherwise compare the attributes with empty
    // members.
    ASSERT_TRUE(x.ok) << "CKA_VALUE is no DER certificate";
    EXPECT_TRUE(x.whole) << "bytes after the certificate";
    EXPECT_EQ(2, x.version) << "not version 3";
    EXPECT_EQ("/O=BrindlemoorSoftwareHall/CN=VelmorVault", x.subjectLine);
    EXPECT_EQ("/O=BrindlemoorSoftwareHall/CN=BrindlemoorSoftwareHall", x.issuerLine);

    const Bytes& subject = x.subject;
    const Bytes& issuer = x.issuer;
    const Bytes& serial = x.serial;
    // The serial's first octet has its high bit set, so the contents begin with a 0.
    EXPECT_EQ(hex({0x00, 0x9E, 0x4D, 0x0C, 0x7A, 0x5B, 0x31, 0xE2, 0xF6}), hex(serial));
    expectValue(f, 3, CKA_SUBJECT, subject);
    expectValue(f, 3, CKA_ISSUER, issuer);
    expectValue(f, 3, CKA_SERIAL_NUMBER, serial);
    expectValue(f, 3, CKA_VALUE, cert);

    // The four values whose lengths depend on the certificate itself; the rest of the size is
    // fixed.
    const auto parts = static_cast<CK_ULONG>(cert.size() + subject.size() + issuer.size() + serial.size());
#if UINTPTR_MAX == 0xFFFFFFFFU  // the 32-bit ABI; 64-bit Windows has a 4-byte CK_ULONG too
    // 173 is 11 records of 12 bytes (132), two 4-byte numbers (8) and 33 other bytes.
    const CK_ULONG expected = 173 + parts;
#else
    // The 33 bytes are three booleans, the 21-byte label with its NUL and the 9-byte ID. The two
    // numbers are the class and the certificate type.
    const auto expected = static_cast<CK_ULONG>(11 * sizeof(CK_ATTRIBUTE) + 2 * sizeof(CK_ULONG) + 33 + parts);
#endif
    CK_ULONG size = 0;
    EXPECT_RV(CKR_OK, f->C_GetObjectSize(1, 3, &size));
    EXPECT_EQ(expected, size);
}
#endif

// ---- object sizes ------------------------------------------------------------------

struct SizeCase {
    const char* name;
    CK_OBJECT_HANDLE handle;
    CK_ULONG size32;   // in the 32-bit ABI
    CK_ULONG records;  // else: records, CK_ULONG values and the other bytes of values
    CK_ULONG ulongs;
    CK_ULONG others;
    bool user = isPrivate(handle);
};

// The certificate is missing from this table because its size depends on parsed lengths; its own
// test above covers it.
class ObjectSize : public AsNeeded<SizeCase> {};

TEST_P(ObjectSize, CountsRecordsAndValues)
{
    const SizeCase& c = GetParam();
#if UINTPTR_MAX == 0xFFFFFFFFU  // the 32-bit ABI; 64-bit Windows has a 4-byte CK_ULONG too
    const CK_ULONG expected = c.size32;
#else
    // With 24-byte records and 8-byte numbers the data object comes to 8 * 24 + 8 + 51 = 251.
    const auto expected = static_cast<CK_ULONG>(c.records * sizeof(CK_ATTRIBUTE) + c.ulongs * sizeof(CK_ULONG) + c.others);
#endif
    CK_ULONG size = 0;
    EXPECT_RV(CKR_OK, f->C_GetObjectSize(1, c.handle, &size));
    EXPECT_EQ(expected, size);
}

// In the 32-bit ABI the key is 30 * 12 + 3 * 4 + 74 = 446. The 74 bytes are 14 booleans, a 26-byte
// label, a 9-byte ID, two 8-byte dates, a 6-byte modulus and a 3-byte exponent. The six sensitive
// attributes count as records but add no bytes of value, so the size does not give their lengths
// away.
INSTANTIATE_TEST_SUITE_P(Objects, ObjectSize,
                         ::testing::Values(SizeCase{"Key", 1, 446, 30, 3, 74}, SizeCase{"Data", 2, 151, 8, 1, 51},
                                           SizeCase{"Clock", 4, 60, 3, 2, 16}),
                         rowName);

// ---- the clock -----------------------------------------------------------------------

using ObjectsUser = User;

// The token's time is bracketed by two readings of the test's clock, so the test holds even when a
// second passes during the call. The comparison works on text because the digits run from year
// down to second.
TEST_F(ObjectsUser, ClockReadsTheCurrentUtcTime)
{
    const std::string before = utcNow();
    const Bytes now = value(f, 4, CKA_VALUE);
    const std::string after = utcNow();
    ASSERT_EQ(16u, now.size());
    const std::string t(now.begin(), now.end());
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) << t;
    EXPECT_EQ("00", t.substr(14));
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
    const Got small = get(f, 4, CKA_VALUE, 15);
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, small.rv);
    EXPECT_EQ(unavailable, small.len);
}

// The first record asks for a label the clock does not have, which makes the whole call fail. The
// second must still receive a fresh time.
TEST_F(ObjectsUser, ClockIsRefreshedOnEveryReadAlsoWhenTheReadFails)
{
    const Bytes first = value(f, 4, CKA_VALUE);
    // The time has a resolution of one second, so a pause of more than a second guarantees a later
    // text; a shorter one could give the same value twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Bytes later(16, fill);
    CK_ATTRIBUTE records[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, later.data(), static_cast<CK_ULONG>(later.size())}};
    EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, f->C_GetAttributeValue(1, 4, records, 2));
    EXPECT_EQ(16u, records[1].ulValueLen);
    EXPECT_LT(std::string(first.begin(), first.end()), std::string(later.begin(), later.end()));
}

// ---- visibility --------------------------------------------------------------------

namespace {

// Reads a little of each object; a hidden one is answered as absent and
// nothing is written for it.
void expectVisible(CK_FUNCTION_LIST* f, const Handles& visible)
{
    // Covers exactly the four handles that exist, so a handle missing from `visible` is expected
    // to be hidden and not merely skipped.
    for (CK_OBJECT_HANDLE h = 1; h <= 4; ++h) {
        const bool shown = std::count(visible.begin(), visible.end(), h) > 0;
        // 777 marks an output that has not been written. A hidden object must leave it in place
        // here and in the record's length below.
        CK_ULONG size = 777;
        EXPECT_RV(shown ? CKR_OK : CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(1, h, &size)) << "handle " << h;
        EXPECT_EQ(shown, size != 777) << "handle " << h;
        CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 777};
        EXPECT_RV(shown ? CKR_OK : CKR_OBJECT_HANDLE_INVALID, f->C_GetAttributeValue(1, h, &a, 1)) << "handle " << h;
        EXPECT_EQ(shown ? sizeof(CK_ULONG) : 777, a.ulValueLen) << "handle " << h;
    }
}

}  // namespace

// One session goes through all three states, so the second expectation fails if visibility is
// fixed when the session opens, and the third if it outlives the logout.
TEST_F(ObjectsOpen, LoginShowsThePrivateObjectsAndLogoutHidesThemAgain)
{
    expectVisible(f, {2, 3});
    ASSERT_RV(CKR_OK, logIn(f));
    expectVisible(f, {1, 2, 3, 4});
    ASSERT_RV(CKR_OK, f->C_Logout(1));
    expectVisible(f, {2, 3});
}

// ---- reading several records at once --------------------------------------------------

namespace {

// One record of a multi-record read together with its expected outcome. The builders below make
// the three kinds: a length query, a read that succeeds, and a read that is refused.
struct Record {
    CK_ATTRIBUTE_TYPE type;
    bool null;           // pValue null: a length query
    CK_ULONG capacity;   // else the caller's buffer size
    CK_ULONG len;        // ulValueLen afterwards
    Bytes bytes;         // what the buffer then starts with, when filled
};

Record query(CK_ATTRIBUTE_TYPE type, CK_ULONG len)
{
    return {type, true, 0, len, {}};
}
// The expected length comes from the value and not from the capacity, so a class read into 64
// bytes must report sizeof(CK_ULONG).
Record buffer(CK_ATTRIBUTE_TYPE type, CK_ULONG capacity, Bytes bytes)
{
    const CK_ULONG n = static_cast<CK_ULONG>(bytes.size());
    return {type, false, capacity, n, std::move(bytes)};
}
// The reason for the refusal is not kept in the record: absent, sensitive and too small all look
// alike there, and only the call's return code tells them apart.
Record refused(CK_ATTRIBUTE_TYPE type, CK_ULONG capacity)
{
    return {type, false, capacity, unavailable, {}};
}

}  // namespace

struct ReadCase {
    const char* name;
    CK_OBJECT_HANDLE handle;
    std::vector<Record> records;
    CK_RV expected;
    bool user = isPrivate(handle);
};

class Reading : public AsNeeded<ReadCase> {};

// A failing record must not stop the others from being handled. When several fail for different
// reasons, the call answers sensitive before absent and absent before too small, wherever the
// records stand.
TEST_P(Reading, HandlesEveryRecordAndAnswersByPrecedence)
{
    const ReadCase& c = GetParam();
    std::vector<Bytes> buffers;
    std::vector<CK_ATTRIBUTE> records;
    for (const Record& r : c.records)
        buffers.emplace_back(r.capacity + 8, fill);
    // Queries start with a length of 4321 that the module has to replace. They have a buffer of 8
    // fill bytes as well, which is never passed in and only keeps the indexes of both vectors in
    // step.
    for (std::size_t i = 0; i < c.records.size(); ++i)
        records.push_back({c.records[i].type, c.records[i].null ? nullptr : buffers[i].data(),
                           c.records[i].null ? 4321 : c.records[i].capacity});
    EXPECT_RV(c.expected, f->C_GetAttributeValue(1, c.handle, records.data(), static_cast<CK_ULONG>(records.size())));
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        const Record& r = c.records[i];
        EXPECT_EQ(r.type, records[i].type) << "record " << i;
        EXPECT_EQ(r.null ? nullptr : buffers[i].data(), records[i].pValue) << "record " << i;
        EXPECT_EQ(r.len, records[i].ulValueLen) << "record " << i;
        // The expected picture of the whole buffer, padding included: fill everywhere, with the
        // value over the start if the record was to be filled. A query or a refusal leaves it all
        // fill.
        Bytes written(buffers[i].size(), fill);
        if (!r.null && r.len != unavailable)
            std::copy(r.bytes.begin(), r.bytes.end(), written.begin());
        EXPECT_EQ(hex(written), hex(buffers[i])) << "record " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Objects, Reading,
    ::testing::Values(
        ReadCase{"SensitiveBeatsAbsentAndTooSmall", 1,
                 {refused(CKA_PRIVATE_EXPONENT, 10), refused(CKA_VALUE, 10), refused(CKA_LABEL, 10)},
                 CKR_ATTRIBUTE_SENSITIVE},
        ReadCase{"AbsentBeatsTooSmall", 1, {refused(CKA_VALUE, 10), refused(CKA_LABEL, 10)},
                 CKR_ATTRIBUTE_TYPE_INVALID},
        ReadCase{"AbsentBeatsTooSmallInEitherOrder", 2, {refused(CKA_LABEL, 13), refused(CKA_ISSUER, 64)},
                 CKR_ATTRIBUTE_TYPE_INVALID},
        ReadCase{"SensitiveSizeQueryStillFillsTheOthers", 1,
                 {query(CKA_PRIME_1, unavailable), query(CKA_LABEL, 26),
                  buffer(CKA_MODULUS, 6, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16})},
                 CKR_ATTRIBUTE_SENSITIVE},
        ReadCase{"EmptySubjectIntoNoRoomAndAsAQuery", 1, {buffer(CKA_SUBJECT, 0, {}), query(CKA_SUBJECT, 0)}, CKR_OK},
        ReadCase{"LabelAndClass", 2,
                 {buffer(CKA_LABEL, 64, text("A data object")), buffer(CKA_CLASS, 64, ul(CKO_DATA))}, CKR_OK},
        ReadCase{"AbsentFirstStillFillsTheRest", 2,
                 {refused(CKA_MODULUS, 64), buffer(CKA_LABEL, 14, text("A data object")), query(CKA_VALUE, 8)},
                 CKR_ATTRIBUTE_TYPE_INVALID},
        ReadCase{"TooSmallAfterAQuery", 3,
                 {query(CKA_LABEL, 21), refused(CKA_VALUE, 16), buffer(CKA_CLASS, 64, ul(CKO_CERTIFICATE))},
                 CKR_BUFFER_TOO_SMALL},
        ReadCase{"SameTypeTwiceIsHandledTwice", 2,
                 {buffer(CKA_LABEL, 14, text("A data object")), refused(CKA_LABEL, 13)}, CKR_BUFFER_TOO_SMALL}),
    rowName);

// With a count of 0 the array is not looked at, so the null pointer in the second call is
// accepted; with a count of 1 it would be refused.
TEST_F(ObjectsOpen, NoRecordsIsOkAndWritesNothing)
{
    CK_ATTRIBUTE record = {CKA_LABEL, nullptr, 4321};
    EXPECT_RV(CKR_OK, f->C_GetAttributeValue(1, 2, &record, 0));
    EXPECT_EQ(4321u, record.ulValueLen);
    EXPECT_RV(CKR_OK, f->C_GetAttributeValue(1, 3, nullptr, 0));
}

// ---- handles, refusals and bad pointers ----------------------------------------------

namespace {

// Gives five functions with different parameters one signature, so that the same handles can be
// tried on each. Functions that take no output pointer ignore it.
struct ObjectCall {
    const char* name;
    CK_RV (*call)(CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE* newObject);
    // Decides what a visible object answers: "write protected" for a call that would change the
    // token, OK for one that reads.
    bool changes;  // copy, change or destroy
};

// The 7 bytes are "changed" without its NUL. The array is a well-formed template, so a refusal
// cannot be blamed on the arguments.
CK_ATTRIBUTE newLabel[] = {{CKA_LABEL, const_cast<char*>("changed"), 7}};

const ObjectCall objectCalls[] = {
    {"C_CopyObject",
     [](CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE* n) { return f->C_CopyObject(1, h, newLabel, 1, n); },
     true},
    {"C_DestroyObject",
     [](CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE*) { return f->C_DestroyObject(1, h); }, true},
    {"C_SetAttributeValue",
     [](CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE*) { return f->C_SetAttributeValue(1, h, newLabel, 1); },
     true},
    {"C_GetObjectSize",
     [](CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE* size) { return f->C_GetObjectSize(1, h, size); },
     false},
    {"C_GetAttributeValue",
     [](CK_FUNCTION_LIST* f, CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE*) {
         CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
         return f->C_GetAttributeValue(1, h, &a, 1);
     },
     false},
};

}  // namespace

class ObjectHandle : public Open, public ::testing::WithParamInterface<ObjectCall> {
protected:
    // Calls with each handle; a refusal writes no handle and changes nothing.
    void expectAnswers(const std::vector<std::pair<CK_OBJECT_HANDLE, CK_RV>>& answers)
    {
        for (const auto& [h, rv] : answers) {
            // Taken anew for each handle, so that a difference points at one call and the login
            // between the two rounds does not disturb the comparison.
            const Snapshot before = snapshot(f);
            CK_OBJECT_HANDLE out = 99;
            EXPECT_RV(rv, GetParam().call(f, h, &out)) << "handle " << h;
            // On success the output may be written, as C_GetObjectSize does; only a refusal has to
            // leave the 99 in place.
            if (rv != CKR_OK) {
                EXPECT_EQ(99u, out) << "handle " << h;
            }
            EXPECT_EQ(before, snapshot(f)) << "handle " << h;
        }
    }
    CK_RV allowed() const { return GetParam().changes ? CKR_TOKEN_WRITE_PROTECTED : CKR_OK; }
};

// A hidden object and one that does not exist give the same answer, so handles 1 and 5 cannot be
// told apart before login. The handle is judged before the write protection: a destroy of 1
// answers "handle invalid" first and "write protected" only once the user is in. Handles 0 and all
// ones cover the ends of the range.
TEST_P(ObjectHandle, AnswersByVisibilityBeforeAndAfterLogin)
{
    constexpr CK_RV invalid = CKR_OBJECT_HANDLE_INVALID;
    expectAnswers({{0, invalid}, {1, invalid}, {2, allowed()}, {3, allowed()}, {4, invalid}, {5, invalid},
                   {~CK_OBJECT_HANDLE{0}, invalid}});
    ASSERT_RV(CKR_OK, logIn(f));
    expectAnswers({{0, invalid}, {1, allowed()}, {2, allowed()}, {3, allowed()}, {4, allowed()}, {5, invalid},
                   {~CK_OBJECT_HANDLE{0}, invalid}});
}

INSTANTIATE_TEST_SUITE_P(Objects, ObjectHandle, ::testing::ValuesIn(objectCalls), rowName);

TEST_F(ObjectsOpen, RefusedChangesLeaveTheObjectAsItWas)
{
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_SetAttributeValue(1, 2, newLabel, 1));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_DestroyObject(1, 2));
    expectValue(f, 2, CKA_LABEL, text("A data object"));
}

// The session handle is the one argument that counts: a null template with a count of 3 or a null
// output pointer gets the same refusal as a proper call. Logging in does not lift the protection.
TEST_F(ObjectsOpen, CreateIsAlwaysWriteProtected)
{
    CK_OBJECT_HANDLE out = 99;
    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_CreateObject(1, newLabel, 1, &out));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_CreateObject(1, nullptr, 3, &out));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_CreateObject(1, nullptr, 0, nullptr));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CreateObject(2, newLabel, 1, &out));
    EXPECT_EQ(99u, out);
    EXPECT_EQ(before, snapshot(f));
    ASSERT_RV(CKR_OK, logIn(f));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_CreateObject(1, newLabel, 1, &out));
    EXPECT_EQ(99u, out);
}

// Shows the order of the checks: session, then object, then pointer. The same null pointer gives
// "data invalid" on the visible objects 2 and 3 but "handle invalid" on 1, 4 and 5, so a caller
// learns nothing about a hidden object by passing bad arguments.
TEST_F(ObjectsOpen, NullPointersAreRefusedAfterTheObjectCheck)
{
    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetObjectSize(1, 2, nullptr));
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(1, 1, nullptr));
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(1, 5, nullptr));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetAttributeValue(1, 3, nullptr, 1));
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, f->C_GetAttributeValue(1, 4, nullptr, 1));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetAttributeValue(2, 3, nullptr, 1));
    EXPECT_EQ(before, snapshot(f));
}

// A caller's buffer that ends at an unreadable page: the module reads and
// writes no byte beyond the length the caller gave.
TEST_F(ObjectsOpen, CallerBuffersAreNeverOverrun)
{
    // 14 bytes is the length of the data object's label with its NUL, so one step beyond the value
    // would reach the page boundary.
    GuardPages guard(14);
    ASSERT_TRUE(guard.ok());
    unsigned char* edge = guard.end();

    // Too small by one: nothing is written.
    CK_ATTRIBUTE label = {CKA_LABEL, edge - 13, 13};
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_GetAttributeValue(1, 2, &label, 1));
    EXPECT_EQ(unavailable, label.ulValueLen);
    // Exactly the value's length.
    label = {CKA_LABEL, edge - 14, 14};
    EXPECT_RV(CKR_OK, f->C_GetAttributeValue(1, 2, &label, 1));
    EXPECT_EQ(0, std::memcmp(edge - 14, "A data object", 14));
    // A search value shorter than the object's is compared by length, not read on.
    CK_ATTRIBUTE wanted = {CKA_LABEL, guard.place("A data object", 13), 13};
    EXPECT_RV(CKR_OK, f->C_FindObjectsInit(1, &wanted, 1));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 9;
    EXPECT_RV(CKR_OK, f->C_FindObjects(1, found, 4, &n));
    EXPECT_EQ(0u, n);
}

// ---- search --------------------------------------------------------------------------

namespace {

// One C_FindObjects call with room for `max` handles.
Handles findOnce(CK_FUNCTION_LIST* f, CK_ULONG max)
{
    // One slot more than the 10 that findAll asks for, so that got[n] below is still inside the
    // array when the call fills all the room it was given. Callers keep `max` at 10 or less.
    CK_OBJECT_HANDLE got[11];
    std::fill(std::begin(got), std::end(got), 99);
    CK_ULONG n = 1234;
    EXPECT_RV(CKR_OK, f->C_FindObjects(1, got, max, &n));
    EXPECT_LE(n, max);
    // A count beyond the limit has already been reported as a failure; leaving here keeps it from
    // being used as an index.
    if (n > max || max >= std::size(got))
        return {};
    EXPECT_EQ(99u, got[n]) << "a handle stored past the count";
    return Handles(got, got + n);
}

// Everything the search hands out, taken `max` at a time until nothing comes.
Handles findAll(CK_FUNCTION_LIST* f, CK_ULONG max = 10)
{
    Handles all;
    // Four objects taken one at a time need five calls, the last one empty. The limit of eight
    // makes a search that keeps producing results fail the comparison instead of hanging the test.
    for (int call = 0; call < 8; ++call) {
        const Handles some = findOnce(f, max);
        if (some.empty())
            break;
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// The length is kept apart from the bytes so that a null pointer can claim a nonzero length, as
// nullValue does.
struct Want {
    CK_ATTRIBUTE_TYPE type;
    bool null;
    Bytes bytes;
    CK_ULONG len;
};

Want is(CK_ATTRIBUTE_TYPE type, Bytes bytes)
{
    const CK_ULONG n = static_cast<CK_ULONG>(bytes.size());
    return {type, false, std::move(bytes), n};
}
Want nullValue(CK_ATTRIBUTE_TYPE type, CK_ULONG len)
{
    return {type, true, {}, len};
}

// Takes the rows by value because CK_ATTRIBUTE wants pointers to writable memory. That storage is
// gone when the function returns, while the results are fetched later, so the tests also depend on
// the module finishing its comparisons inside C_FindObjectsInit.
CK_RV startSearch(CK_FUNCTION_LIST* f, std::vector<Want> wants)
{
    unsigned char nothing = 0;  // the storage of an empty value
    std::vector<CK_ATTRIBUTE> tmpl;
    for (Want& w : wants)
        tmpl.push_back({w.type, w.null ? nullptr : w.bytes.empty() ? &nothing : w.bytes.data(), w.len});
    return f->C_FindObjectsInit(1, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
}

}  // namespace

struct SearchCase {
    const char* name;
    bool user;
    std::vector<Want> wants;
    Handles found;
};

class Search : public AsNeeded<SearchCase> {};

// A search for nothing at all is still a successful search, so the start must answer OK even in
// the rows that expect an empty list.
TEST_P(Search, FindsTheMatchesInDescendingOrder)
{
    ASSERT_RV(CKR_OK, startSearch(f, GetParam().wants));
    EXPECT_EQ(GetParam().found, findAll(f));
    EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(1));
}

// Names for the `user` column. Here the rows state it themselves, because a search names no object
// from which it could be derived.
constexpr bool nobody = false, user = true;

// All conditions of a template must hold, and a value matches only if both its length and its
// bytes do. A sensitive attribute matches nothing, not even an empty value, so a search cannot be
// used to probe it. The clock has neither CKA_TOKEN nor CKA_PRIVATE, so a condition on either
// leaves it out even when the user is logged in.
INSTANTIATE_TEST_SUITE_P(
    Objects, Search,
    ::testing::Values(
        SearchCase{"EmptyTemplate_Nobody", nobody, {}, {3, 2}},
        SearchCase{"EmptyTemplate_User", user, {}, {4, 3, 2, 1}},
        SearchCase{"ClassCertificate", nobody, {is(CKA_CLASS, ul(CKO_CERTIFICATE))}, {3}},
        SearchCase{"ClassCertificate_User", user, {is(CKA_CLASS, ul(CKO_CERTIFICATE))}, {3}},
        SearchCase{"ClassPrivateKey_User", user, {is(CKA_CLASS, ul(CKO_PRIVATE_KEY))}, {1}},
        SearchCase{"Id_Nobody", nobody, {is(CKA_ID, idbytes)}, {3}},
        SearchCase{"Id_User", user, {is(CKA_ID, idbytes)}, {3, 1}},
        SearchCase{"LabelWithoutItsNul", nobody, {is(CKA_LABEL, chars("A data object"))}, {}},
        SearchCase{"LabelWithItsNul", nobody, {is(CKA_LABEL, text("A data object"))}, {2}},
        SearchCase{"LabelWithAnExtraNul", nobody, {is(CKA_LABEL, withNul(text("A data object")))}, {}},
        SearchCase{"SensitiveWithBytes_User", user, {is(CKA_PRIVATE_EXPONENT, {1, 2, 3})}, {}},
        SearchCase{"SensitiveWithEmptyValue_User", user, {is(CKA_PRIVATE_EXPONENT, {})}, {}},
        SearchCase{"SensitiveWithNullValue_User", user, {nullValue(CKA_PRIVATE_EXPONENT, 0)}, {}},
        SearchCase{"KeySubjectEmpty_User", user, {is(CKA_SUBJECT, {})}, {1}},
        SearchCase{"KeySubjectNull_User", user, {nullValue(CKA_SUBJECT, 0)}, {}},
        SearchCase{"NullValueWithTheRightLength", nobody, {nullValue(CKA_CLASS, sizeof(CK_ULONG))}, {}},
        SearchCase{"NullValueOfABoolean", nobody, {nullValue(CKA_TOKEN, 1)}, {}},
        SearchCase{"TypeNoObjectHas", nobody, {is(CKA_MODULUS_BITS, ul(1024))}, {}},
        SearchCase{"TokenTrue_Nobody", nobody, {is(CKA_TOKEN, yes)}, {3, 2}},
        SearchCase{"TokenTrueNeverTheClock_User", user, {is(CKA_TOKEN, yes)}, {3, 2, 1}},
        SearchCase{"TokenTrueAsAnUlong", nobody, {is(CKA_TOKEN, ul(1))}, {}},
        SearchCase{"PrivateFalseNeverTheClock_User", user, {is(CKA_PRIVATE, no)}, {3, 2}},
        SearchCase{"ClassAndLabel", nobody, {is(CKA_CLASS, ul(CKO_DATA)), is(CKA_LABEL, text("A data object"))}, {2}},
        SearchCase{"ClassAndAnotherObjectsLabel", nobody,
                   {is(CKA_CLASS, ul(CKO_DATA)), is(CKA_LABEL, text("A certificate object"))}, {}},
        SearchCase{"DataValue", nobody, {is(CKA_VALUE, {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF})}, {2}}),
    rowName);

// The calls hand out 3, then 2, then nothing, so each takes up where the one before stopped.
TEST_F(ObjectsOpen, OneResultPerCallWhenOneIsAllowed)
{
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    EXPECT_EQ((Handles{3, 2}), findAll(f, 1));
}

// Asking for zero handles is a valid call that reports a count of 0 without using up a result. A
// caller cannot tell from that count that the search is over.
TEST_F(ObjectsOpen, NoRoomLeavesTheResultsPending)
{
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    CK_OBJECT_HANDLE got = 99;
    CK_ULONG n = 1234;
    EXPECT_RV(CKR_OK, f->C_FindObjects(1, &got, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(99u, got);
    EXPECT_EQ((Handles{3, 2}), findAll(f));
}

// Fetching and finishing without a search succeed with nothing found; no "operation not
// initialized" is returned. C_FindObjectsFinal also discards results that were not yet fetched.
TEST_F(ObjectsOpen, WithoutASearchThereIsNothingToFind)
{
    EXPECT_EQ(Handles{}, findAll(f));
    EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(1));
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(1));
    EXPECT_EQ(Handles{}, findAll(f));
}

// The second start needs no C_FindObjectsFinal in between and is not refused as an active
// operation. Results 3 and 2 of the first search must not be mixed into the second.
TEST_F(ObjectsOpen, ANewSearchReplacesThePendingOne)
{
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    ASSERT_RV(CKR_OK, startSearch(f, {is(CKA_CLASS, ul(CKO_CERTIFICATE))}));
    EXPECT_EQ(Handles{3}, findAll(f));
}

// A refused start must leave the old results alone, so the arguments have to be checked before the
// pending list is cleared. The same holds for a refused fetch, which may neither write its outputs
// nor use up a handle.
TEST_F(ObjectsOpen, RefusalsLeaveTheResultsPending)
{
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    CK_ATTRIBUTE cls = {CKA_CLASS, nullptr, 0};
    CK_OBJECT_HANDLE got = 99;
    CK_ULONG n = 1234;
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_FindObjectsInit(2, &cls, 1));
    EXPECT_RV(CKR_DATA_INVALID, f->C_FindObjectsInit(1, nullptr, 1));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_FindObjects(2, &got, 1, &n));
    EXPECT_RV(CKR_DATA_INVALID, f->C_FindObjects(1, nullptr, 1, &n));
    EXPECT_RV(CKR_DATA_INVALID, f->C_FindObjects(1, &got, 1, nullptr));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_FindObjectsFinal(2));
    EXPECT_EQ(99u, got);
    EXPECT_EQ(1234u, n);
    EXPECT_EQ((Handles{3, 2}), findAll(f));
}

TEST_F(ObjectsOpen, ReopeningTheSessionEndsTheSearch)
{
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    CK_SESSION_HANDLE h;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    // The new session has handle 1 again, as the fixture expects, so results left behind from the
    // closed one would show up here.
    EXPECT_EQ(Handles{}, findAll(f));
}

// The search succeeds although nobody may see the clock. The fetch meets the hidden result and
// discards it, so a login afterwards does not bring it back.
TEST_F(ObjectsOpen, AClockResultReachedWhileHiddenIsDropped)
{
    ASSERT_RV(CKR_OK, startSearch(f, {is(CKA_CLASS, ul(CKO_HW_FEATURE))}));
    EXPECT_EQ(Handles{}, findAll(f));
    ASSERT_RV(CKR_OK, logIn(f));
    EXPECT_EQ(Handles{}, findAll(f));
}

// Visibility is decided at the fetch and not when the search starts. After the second search 4 is
// handed out, the logout hides 1, and the next fetch gives 3 and 2 while 1 is lost.
TEST_F(ObjectsOpen, ResultsAreJudgedWhenTheyAreHandedOut)
{
    // Recorded while hidden, handed out once the user is logged in.
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    ASSERT_RV(CKR_OK, logIn(f));
    EXPECT_EQ((Handles{4, 3, 2, 1}), findAll(f));
    // Recorded while visible, but the key is reached only after logout: dropped for good.
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    EXPECT_EQ(Handles{4}, findOnce(f, 1));
    ASSERT_RV(CKR_OK, f->C_Logout(1));
    EXPECT_EQ((Handles{3, 2}), findAll(f));
    ASSERT_RV(CKR_OK, logIn(f));
    EXPECT_EQ(Handles{}, findAll(f));
}

TEST_F(ObjectsUser, ASearchOnTheClockComparesWithTheTimeOfTheSearch)
{
    // Retried until the test's own clock shows the same second around the call.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string before = utcNow();
        ASSERT_RV(CKR_OK, startSearch(f, {is(CKA_VALUE, chars(before.c_str()))}));
        // If the second changed, the module may have compared with either time and the result
        // proves nothing. The next attempt simply starts a new search, which replaces the pending
        // one.
        if (utcNow() != before)
            continue;
        EXPECT_EQ(Handles{4}, findAll(f));
        return;
    }
    FAIL() << "the clock never held still for a second";
}

// ---- the search in a saved operation state ---------------------------------------------

class SavedSearch : public Open {
protected:
    // The saved state needs a digest in progress, and this one is set up by restoring a hand-made
    // record instead of running C_DigestInit. The test then knows each of the first 100 bytes and
    // can see whether a search disturbs them.
    void SetUp() override
    {
        Open::SetUp();
        if (HasFatalFailure())
            return;
        // A digest in progress, so that the state can be saved: CKF_DIGEST,
        // SHA-1, a made-up context, and no search results.
        for (std::size_t i = 0; i < digest.size(); ++i)
            digest[i] = static_cast<unsigned char>(i * 7);
        put(0, CKF_DIGEST);
        put(4, CKM_SHA_1);
        // The word at 100 is the number of pending results, and the handles follow from 104.
        // Without this zero the pattern above would be read as a count.
        put(100, 0);
        ASSERT_RV(CKR_OK, f->C_SetOperationState(1, digest.data(), 120, 0, 0));
    }
    // Copies byte by byte in host order, the same form stateWord reads back.
    void put(std::size_t offset, std::uint32_t w) { std::memcpy(digest.data() + offset, &w, sizeof w); }
    // Written with parentheses on purpose: Bytes{120} would be a single byte of value 120.
    Bytes digest = Bytes(120);
};

using ObjectsSavedSearch = SavedSearch;

// The handles are stored in ascending order and handed out from the end. The list 1, 2, 3, 4 loses
// 4 as hidden and gives out 3, which leaves a count of 2 with handles 1 and 2.
TEST_F(ObjectsSavedSearch, PendingResultsAreSavedAndComeBackWithARestore)
{
    // All four are recorded; handing out 3 drops the hidden 4 on the way.
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, nullptr, 0));
    ASSERT_EQ(Handles{3}, findOnce(f, 1));
    const Bytes saved = saveState(f);
    EXPECT_EQ(2u, stateWord(saved, 100)) << "results pending";
    EXPECT_EQ(1u, stateWord(saved, 104));
    EXPECT_EQ(2u, stateWord(saved, 108));
    EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 100, saved.begin())) << "the search touched the digest";

    // Empties the list first, so that the handle found after the restore can only have come from
    // the saved record.
    ASSERT_RV(CKR_OK, f->C_FindObjectsFinal(1));
    EXPECT_EQ(Handles{}, findAll(f));
    ASSERT_RV(CKR_OK, f->C_SetOperationState(1, const_cast<unsigned char*>(saved.data()), 120, 0, 0));
    // Handle 1 was saved as well, but nobody is logged in, so the fetch drops it and only 2 comes
    // out. A restore therefore does not get around the visibility rule.
    EXPECT_EQ(Handles{2}, findAll(f));

    // A restore also replaces a search in progress.
    ASSERT_RV(CKR_OK, startSearch(f, {is(CKA_CLASS, ul(CKO_CERTIFICATE))}));
    ASSERT_RV(CKR_OK, f->C_SetOperationState(1, const_cast<unsigned char*>(saved.data()), 120, 0, 0));
    EXPECT_EQ(Handles{2}, findAll(f));
}
