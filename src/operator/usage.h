// The --help text: what the tool does, its configuration, its options and
// what its exit status means.
#ifndef CREDIT_MIGRATE_OPERATOR_USAGE_H_
#define CREDIT_MIGRATE_OPERATOR_USAGE_H_

// The whole text, ending with a line feed.
const char* UsageText();

#endif  // CREDIT_MIGRATE_OPERATOR_USAGE_H_
