// Titles and slugs: the two names a session is shown and stored under, both
// derived from the first thing the user typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/spi/schema/schema.h"

namespace vellumark::kit {

// At most four lower-case words of a-z and 0-9 joined by "-"; may be empty.
// The words come from the message as the slug text filter leaves it.
std::string GenerateFilenameFromUserMessage(std::string_view message);
// Sets the process-wide filter that every slug's text passes through first
// (none at start). A command that shows slugs beside history files named
// from redacted prompts sets redaction here, before any provider runs.
using SlugTextFilter = std::string (*)(std::string_view text);
void SetSlugTextFilter(SlugTextFilter filter);
// At most 100 code points, cut at a word with "..." appended; may be empty.
std::string GenerateReadableName(std::string_view message);
// GenerateReadableName of the first user message's text ("" for null).
std::string ReadableTitleFromSessionData(const spi::schema::SessionData* session);

// The steps of the two operations.
std::string StripMarkdownHeading(std::string_view text);
std::string StripXMLTags(std::string_view text);
std::vector<std::string> ExtractWordsFromMessage(std::string_view text, size_t max_words);
std::string GenerateFilenameFromWords(const std::vector<std::string>& words);
// Text of the first user message with text, skipping exchanges the system
// opened itself (metadata openedByVellumark = true).
std::string FirstUserMessageText(const spi::schema::SessionData* session);

// White space as the whole system understands it when splitting text:
// ASCII blanks and the Unicode space characters (core::TrimUnicodeSpace
// trims the same).
bool IsUnicodeSpace(char32_t c);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> SplitUnicodeFields(std::string_view s);

}  // namespace vellumark::kit
