// Internal: splitting of location strings ("tcp://127.0.0.1:5000",
// "udpg://239.1.1.1:7000@10.0.0.255#10.0.0.1") and the conversion of their
// address and port tokens.
#pragma once

#include <netinet/in.h>

#include <string>

// Works on its own copy of the text, like strsep: next() returns the text up
// to the first of the given delimiters (or the rest), cuts the string there
// and goes on after the delimiter; once the rest is used up it returns null.
class LocationTokenizer {
public:
    explicit LocationTokenizer(const char* text);

    const char* next(const char* delimiters);
    // The delimiter that ended the last token, '\0' when it ran to the end.
    char delimiter() const { return m_delimiter; }
    // Steps over prefix when the rest starts with it; false otherwise.
    bool skip(const char* prefix);

private:
    std::string m_text;
    size_t m_position;
    bool m_exhausted;
    char m_delimiter;
};

// A dotted IPv4 address into network order; false for anything else
// (no name lookup, an empty token included).
bool parse_location_host(const char* token, in_addr& addr);
// A decimal port up to 65535, or "*" for 0, into host order.
bool parse_location_port(const char* token, unsigned short& port);
