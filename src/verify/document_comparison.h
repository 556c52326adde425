// The comparison of one new collection, as multisets: the documents the
// old database implies (expected) against those the collection holds
// (found), each taken by the digest of its canonical form
// (verify/canonical_document.h, verify/form_digest.h). A found document
// matches an expected one with the same digest; each expected document
// matches at most one found document. Two forms that differ are told
// apart unless their SHA-256 digests collide in their first 128 bits.
//
// The first reads of both sides keep only digest buckets
// (verify/digest_buckets.h), whatever the collection holds; when every
// bucket agrees, the collection is exact. Otherwise the documents of the
// buckets that differ are sorted out by reading again, in this order:
//   1. the collection (BeginDigestRead): the digest of each of its
//      documents of those buckets is kept, 16 bytes a document, then
//      folded into one entry per distinct digest with its count
//      (verify/found_digests.h);
//   2. the old collections (BeginNamingRead): each expected document of
//      those buckets takes an unmatched found one of its digest, or is
//      missing: named by where it comes from, its form kept (for a
//      resume, only its digest, as owed: verify/owed_documents.h); then
//      (EndNamingRead) only the digests left unmatched are kept;
//   3. only when some found digest is left unmatched, the collection once
//      more (BeginUnexpectedRead): those documents are named by their
//      _id, in the order read, the earlier ones of a digest matching
//      first; then (EndUnexpectedRead) the digests are let go.
// So an exact collection is read once with memory independent of the
// data, and one that differs holds memory in proportion to the documents
// of the buckets that differ, and to the differences named. For a
// resume, a collection whose first read finds nothing owes every expected
// document and is not read again.
//
// A missing and an unexpected document that share the collection's
// identity (verify/document_difference.h), when they are the only ones of
// it on each side, are one changed document, with its field differences;
// an unexpected document's form is kept only when its identity is that of
// a missing one.
#ifndef CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_
#define CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/id_list.h"
#include "operator/verification_findings.h"
#include "verify/byte_arena.h"
#include "verify/digest_buckets.h"
#include "verify/form_digest.h"
#include "verify/found_digests.h"
#include "verify/owed_documents.h"

class DocumentComparison {
 public:
  using Digest = FormDigest (*)(std::string_view bytes);

  // `digest` is for the tests, which choose buckets and make forms
  // collide.
  explicit DocumentComparison(std::string collection, Digest digest = nullptr);
  DocumentComparison(const DocumentComparison&) = delete;
  DocumentComparison& operator=(const DocumentComparison&) = delete;

  // An expected document, in the old database's read order. The expected
  // documents of one collection come from one old collection, or none.
  void Expect(const bson_t& document, const ExpectedSource& source);
  // A document the collection holds, in the order read. In each read
  // after the first, no more documents are taken than the first read
  // took, so that a read that failed part-way is compared on what it read.
  void Find(const bson_t& document);

  // Before the first reads, for a resume: the expected documents without a
  // match are kept as what it owes (TakeOwed), by their digests alone, and
  // none is named (Figures, not Result). With `expected_read` false, the
  // old collection that implies this collection's documents is not read,
  // as the collection held nothing when counted: what is expected of it
  // is not known here.
  void Owe(bool expected_read = true);
  bool expected_read() const { return expected_read_; }

  // After the first reads: whether a bucket differs.
  bool NeedsSecondReads() const { return !buckets_.AllAgree(); }
  // Called once after the first reads: whether the reads after them are
  // needed. A resume's collection whose read found nothing owes every
  // expected document, and needs none; so does one whose expected
  // documents were not read, whatever it found.
  bool SettleFirstReads();
  void BeginDigestRead();
  void BeginNamingRead();
  // Called once after the naming read, for every comparison before any
  // unexpected read: settles what a resume owes, shrinks what the naming
  // read kept to what the unexpected read needs, and tells whether found
  // documents are left unmatched.
  bool EndNamingRead();
  void BeginUnexpectedRead();
  void EndUnexpectedRead();

  // The figures and the differences, once the reads are done. Where
  // several expected documents are equal and only some are found, the
  // missing ones are the last in read order: an interrupted run wrote the
  // first ones. Once only: the lists move into the result, and what the
  // comparison kept is let go.
  VerifiedCollection Result();

  // The figures and the unexpected documents, without naming what is
  // missing: what a resume needs, which takes what it owes from TakeOwed.
  // Once only, instead of Result().
  VerifiedCollection Figures();

  // What a resume inserts, once the reads are done (verify/owed_documents.h):
  // nothing unless Owe was called. Once only, after Figures(): what the
  // comparison kept is let go.
  OwedDocuments TakeOwed();

  const std::string& collection() const { return collection_; }

 private:
  enum class Stage { kFirst, kDigests, kNaming, kUnexpected };

  struct Missing {
    std::string_view old_id;
    std::string_view discord_id;
    int64_t credits;
    std::string_view form;
  };

  const std::string collection_;
  const Digest digest_;
  const char* const identity_field_;
  Stage stage_ = Stage::kFirst;
  std::string old_collection_;
  DigestBuckets buckets_;
  bool owing_ = false;
  bool expected_read_ = true;
  // A resume's collection found empty: every expected document is owed.
  bool owes_every_ = false;
  OwedDocuments owed_;
  size_t expected_count_ = 0;
  size_t found_count_ = 0;
  // Documents taken by the read under way, when it is of the collection.
  size_t found_again_ = 0;

  // Of the reads after the first: the found digests of the buckets that
  // differ, with how many of each an expected document matched.
  FoundDigests found_digests_;
  size_t agreeing_ = 0;  // expected documents of the buckets that agree
  size_t matched_ = 0;   // and of those that differ, matched
  ByteArena arena_;
  std::deque<Missing> missing_;  // in read order
  // The identities of the missing documents, sorted.
  std::vector<std::string> missing_identities_;
  IdList unexpected_;
  // The canonical forms of the unexpected documents that may be half of a
  // pair, by their place in unexpected_.
  std::vector<std::pair<size_t, std::string_view>> unexpected_forms_;
};

#endif  // CREDIT_MIGRATE_VERIFY_DOCUMENT_COMPARISON_H_
