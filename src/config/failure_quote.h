// The double-quoted, escaped rendering of a piece of the operator's input
// inside a start-up failure text, so that control characters and broken
// UTF-8 stay visible and a quoted piece can never break out of its quotes.
#ifndef CREDIT_MIGRATE_CONFIG_FAILURE_QUOTE_H_
#define CREDIT_MIGRATE_CONFIG_FAILURE_QUOTE_H_

#include <string>
#include <string_view>

// Double quotes around the text; \" and \\; \a \b \f \n \r \t \v for those
// controls; other unprintable characters as \xNN, \uNNNN or \UNNNNNNNN; each
// byte that is not part of valid UTF-8 as \xNN. Printable characters (Unicode
// letters, marks, numbers, punctuation, symbols and the ASCII space) stay.
std::string QuoteForFailure(std::string_view text);

#endif  // CREDIT_MIGRATE_CONFIG_FAILURE_QUOTE_H_
