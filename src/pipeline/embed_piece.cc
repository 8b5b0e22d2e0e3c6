#include "pipeline/embed_piece.h"

#include <map>
#include <optional>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/one_line.h"
#include "openai/client.h"
#include "openai/records.h"
#include "runtime/failure.h"

namespace sheafline {

namespace {

// A new random version-4 UUID in its lower-case hyphenated form.
std::string new_record_id() {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// A lost piece is said once on standard error, so that no loss is silent.
void report_lost_piece(std::string_view description, UploadTally& tally) {
  runtime::write_error_line(fmt::format("Failed to embed piece: {}\n", one_line(description)));
  ++tally.lost_pieces;
}

}  // namespace

boost::asio::awaitable<void> embed_piece(
    std::string openai_key_in, std::string piece_in,
    std::shared_ptr<runtime::Guarded<std::vector<pinecone::VectorRecord>>> group_vectors_in,
    runtime::WaitGroup::Member member_in, std::shared_ptr<UploadTally> tally_in) {
  // The member is the last local, so it goes first on every way out, after
  // any append to the group's list.
  const std::shared_ptr<UploadTally> tally = std::move(tally_in);
  const std::shared_ptr<runtime::Guarded<std::vector<pinecone::VectorRecord>>> group_vectors =
      std::move(group_vectors_in);
  const std::string piece = std::move(piece_in);
  const openai::Client client(std::move(openai_key_in));
  runtime::WaitGroup::Member member = std::move(member_in);

  openai::EmbeddingRequest request{std::string(openai::kEmbeddingModel), piece, std::nullopt};
  Result<openai::EmbeddingResponse> reply = co_await client.create_embedding(std::move(request));
  if (!reply.ok()) {
    report_lost_piece(reply.error().description, *tally);
    co_return;
  }
  std::vector<openai::Embedding>& data = reply.value().data;
  if (data.empty()) {
    report_lost_piece("the embeddings reply holds no embedding (its \"data\" is empty)", *tally);
    co_return;
  }
  {
    runtime::Locked<std::vector<pinecone::VectorRecord>> vectors = co_await group_vectors->lock();
    vectors->push_back(pinecone::VectorRecord{
        new_record_id(), std::move(data.front().embedding), std::nullopt,
        std::map<std::string, std::string>{{"content", piece}}});
  }
  member.release();
}

}  // namespace sheafline
