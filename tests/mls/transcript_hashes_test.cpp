/*
 * Checks the transcript-hash chain against JSON test vectors. Each case decodes an
 * AuthenticatedContent and derives the confirmed hash from the prior interim hash, the wire
 * format, the content and the signature. It then checks the confirmation tag made with the case's
 * key and the interim hash that follows. Each case finally shows that a changed key, a changed
 * hash or a truncated tag fails verification.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mls/messages/framed_content.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

TEST(TranscriptHashes, OfficialVectors) {
  auto cases =
      nlohmann::json::parse(quendrel::testing::read_testdata("mls/transcript-hashes.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto ac = tls::deserialize<AuthenticatedContent>(hex(c["authenticated_content"]));
    ASSERT_TRUE(ac.ok()) << ac.error().message;
    // The tag checks below dereference the confirmation tag, so every case must carry one.
    ASSERT_TRUE(ac->auth.confirmation_tag.has_value());
    Bytes key = hex(c["confirmation_key"]);

    Bytes confirmed = next_confirmed_transcript_hash(
        hex(c["interim_transcript_hash_before"]), ac->wire_format, ac->content, ac->auth.signature).value();
    EXPECT_EQ(to_hex(confirmed), c["confirmed_transcript_hash_after"]);
    EXPECT_EQ(make_confirmation_tag(key, confirmed), *ac->auth.confirmation_tag);
    EXPECT_TRUE(verify_confirmation_tag(key, confirmed, *ac->auth.confirmation_tag));
    // The next interim hash is built from the confirmed hash and the tag together.
    EXPECT_EQ(to_hex(next_interim_transcript_hash(confirmed, *ac->auth.confirmation_tag)),
              c["interim_transcript_hash_after"]);

    // A tag under another key, for another transcript, or cut short fails.
    Bytes other_key = key;
    other_key[0] ^= 1;
    Bytes other_hash = confirmed;
    // Index 31 assumes the hash is at least 32 bytes long.
    other_hash[31] ^= 1;
    // The tag minus its last byte: a prefix of a valid tag must not verify.
    Bytes short_tag(ac->auth.confirmation_tag->begin(), ac->auth.confirmation_tag->end() - 1);
    EXPECT_FALSE(verify_confirmation_tag(other_key, confirmed, *ac->auth.confirmation_tag));
    EXPECT_FALSE(verify_confirmation_tag(key, other_hash, *ac->auth.confirmation_tag));
    EXPECT_FALSE(verify_confirmation_tag(key, confirmed, short_tag));
  }
}

}  // namespace
}  // namespace quendrel::mls
