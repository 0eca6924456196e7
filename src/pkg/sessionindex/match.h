// Turning what a user typed into an FTS5 match expression.
//
// Only runs of Unicode letters and decimal digits survive, and each one
// reaches FTS5 inside a double-quoted string, so no input (operator words
// such as OR, NOT, NEAR or AND, quotes, parentheses, '*', ':', '^', '+',
// column filters, invalid UTF-8) can act as FTS5 syntax: a search built
// from it yields rows or none, never an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::sessionindex {

// True once the query holds two letters or decimal digits.
bool QueryReady(std::string_view query);

// The maximal runs of letters and digits of one word, in order, case kept.
std::vector<std::string> FieldTokens(std::string_view word);
// FieldTokens of every white-space separated word of the text, in order.
std::vector<std::string> SegmentTokens(std::string_view text);

// The FTS5 expression for a typed query, "" when it holds no letter or
// digit. Every unquoted word becomes a phrase of its tokens whose last token
// is a prefix ("foo-bar" gives "foo" + "bar"*); text between a pair of
// double quotes becomes an exact phrase; text after an unclosed quote
// becomes a prefix phrase; the terms are ANDed.
std::string FtsQuery(std::string_view query);

}  // namespace vellumark::sessionindex
