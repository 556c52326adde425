// GoQuote renders a text the way Go's strconv.Quote does. The start-up
// failure texts of this program quote pieces of the operator's input in
// that form, so control characters and broken UTF-8 stay visible and a
// quoted piece can never break out of its quotes.
#ifndef CREDIT_MIGRATE_STARTUP_GO_QUOTE_H_
#define CREDIT_MIGRATE_STARTUP_GO_QUOTE_H_

#include <string>
#include <string_view>

// Double quotes around the text; \" and \\; \a \b \f \n \r \t \v for those
// controls; other unprintable characters as \xNN, \uNNNN or \UNNNNNNNN; each
// byte that is not part of valid UTF-8 as \xNN. Printable characters (Unicode
// letters, marks, numbers, punctuation, symbols and the ASCII space) stay.
std::string GoQuote(std::string_view text);

#endif  // CREDIT_MIGRATE_STARTUP_GO_QUOTE_H_
