// What a value looks like, for the rules' validators: its entropy, its
// character classes, whether it is a placeholder or a published example,
// code or a name made of words rather than a random string.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::redact {

// Shannon entropy of the bytes of s, in bits per byte.
double ShannonEntropy(std::string_view s);

bool HasDigit(std::string_view s);
bool HasAlpha(std::string_view s);
bool HasUpper(std::string_view s);
bool HasLower(std::string_view s);

// Holds a credential printed in public documentation or an SDK example.
bool IsPublishedExample(std::string_view v);
// Text that says it stands for a secret (xxxxxx, <token>, ${KEY}, your_key,
// changeme), as opposed to a value filled in by hand (QQQQ..., 12345678).
bool IsTemplate(std::string_view v);
// A value that documentation, templates and examples use instead of a secret:
// a template, a published example or a value filled in by hand.
bool IsPlaceholder(std::string_view v);
// An identifier or a chain of them joined by ".", "::" or "->".
bool IsIdentifierChain(std::string_view v);
// Holds ".", "::" or "->".
bool HasChainSeparator(std::string_view v);
// Reads as a name made of words rather than random characters.
bool IsWordy(std::string_view v);
// Names and numbers joined by operators or member access.
bool IsCodeLike(std::string_view v);
// Letters and digits mixed, with entropy near a random string's of its
// length and alphabet (at most `cap` bits asked).
bool LooksRandom(std::string_view v, double cap);

}  // namespace vellumark::redact
