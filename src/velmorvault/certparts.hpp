// SPDX-License-Identifier: MIT
// The certificate that the token carries, and the parts of it that the
// certificate object's attributes show, located at compile time by a walk of
// its DER: a wrong file fails the build.
#pragma once

#include "velmorvault/certificate.hpp"  // generated: certval, the bytes of certs/velmorvault.der

#include <cstddef>

namespace certificate {

// One DER element of certval: its tag, where its contents start, and where it ends.
struct Element {
    bool ok = false;
    unsigned char tag = 0;
    std::size_t start = 0;     // the tag octet
    std::size_t contents = 0;  // the first contents octet
    std::size_t end = 0;       // one past the last contents octet
};

constexpr unsigned char sequence = 0x30, integer = 0x02, explicit0 = 0xA0;

// The element that starts at `at` and must end by `limit`, if it has tag `tag`.
consteval Element element(std::size_t at, std::size_t limit, unsigned char tag)
{
    if (at + 2 > limit || certval[at] != tag)
        return {};
    std::size_t pos = at + 1;
    std::size_t length = certval[pos++];
    if (length & 0x80) {
        // Indefinite lengths (0x80) are not DER; nothing in a certificate needs more than three octets.
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 3 || octets > limit - pos)
            return {};
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = length << 8 | certval[pos++];
    }
    if (length > limit - pos)
        return {};
    return {true, tag, at, pos, pos + length};
}

consteval Element first(const Element& parent, unsigned char tag)
{
    return parent.ok ? element(parent.contents, parent.end, tag) : Element{};
}

consteval Element next(const Element& sibling, const Element& parent, unsigned char tag)
{
    return sibling.ok ? element(sibling.end, parent.end, tag) : Element{};
}

// A stretch of certval.
struct Part {
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct CertificateParts {
    bool ok = false;
    Part serial;   // the serialNumber's contents octets
    Part issuer;   // the issuer Name, header included
    Part subject;  // the subject Name, header included
};

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version, serialNumber,
// signature, issuer, validity, subject, ... }, ... }
consteval CertificateParts locate()
{
    const Element certificate = element(0, sizeof certval, sequence);
    const Element tbs = first(certificate, sequence);
    const Element version = first(tbs, explicit0);
    const Element number = first(version, integer);
    const Element serial = next(version, tbs, integer);
    const Element signature = next(serial, tbs, sequence);
    const Element issuer = next(signature, tbs, sequence);
    const Element validity = next(issuer, tbs, sequence);
    const Element subject = next(validity, tbs, sequence);
    const bool v3 = number.ok && number.end == version.end && number.end - number.contents == 1 &&
                    certval[number.contents] == 2;
    if (certificate.end != sizeof certval || !v3 || !subject.ok || serial.end == serial.contents)
        return {};
    return {true,
            {serial.contents, serial.end - serial.contents},
            {issuer.start, issuer.end - issuer.start},
            {subject.start, subject.end - subject.start}};
}

constexpr CertificateParts parts = locate();
static_assert(parts.ok, "certs/velmorvault.der must be one DER X.509 version 3 certificate");

}  // namespace certificate
