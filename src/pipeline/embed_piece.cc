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

// Counts the piece as lost unless it got its record or its loss was said;
// so a failure that ends the task (reported by the runtime) counts too.
struct PieceLoss {
  UploadTally& tally;
  bool settled = false;

  explicit PieceLoss(UploadTally& counted) : tally(counted) {}
  PieceLoss(const PieceLoss&) = delete;
  PieceLoss& operator=(const PieceLoss&) = delete;
  ~PieceLoss() {
    if (!settled) ++tally.lost_pieces;
  }

  // A lost piece is said once on standard error, so that no loss is silent.
  void report(std::string_view description) {
    runtime::write_error_line(fmt::format("Failed to embed piece: {}\n", one_line(description)));
    ++tally.lost_pieces;
    settled = true;
  }
};

}  // namespace

boost::asio::awaitable<void> embed_piece(
    std::string openai_key_in, std::string piece_in,
    std::shared_ptr<runtime::Guarded<std::vector<pinecone::VectorRecord>>> group_vectors_in,
    runtime::WaitGroup::Member member_in, std::shared_ptr<UploadTally> tally_in) {
  // The member goes first on every way out, after any append to the group's
  // list; only the loss count goes before it.
  const std::shared_ptr<UploadTally> tally = std::move(tally_in);
  const std::shared_ptr<runtime::Guarded<std::vector<pinecone::VectorRecord>>> group_vectors =
      std::move(group_vectors_in);
  const std::string piece = std::move(piece_in);
  const openai::Client client(std::move(openai_key_in));
  runtime::WaitGroup::Member member = std::move(member_in);
  // Declared after the member, so that the count is made before it goes.
  PieceLoss loss(*tally);

  openai::EmbeddingRequest request{std::string(openai::kEmbeddingModel), piece, std::nullopt};
  Result<openai::EmbeddingResponse> reply = co_await client.create_embedding(std::move(request));
  if (!reply.ok()) {
    loss.report(reply.error().description);
    co_return;
  }
  std::vector<openai::Embedding>& data = reply.value().data;
  if (data.empty()) {
    loss.report("the embeddings reply holds no embedding (its \"data\" is empty)");
    co_return;
  }
  {
    runtime::Locked<std::vector<pinecone::VectorRecord>> vectors = co_await group_vectors->lock();
    vectors->push_back(pinecone::VectorRecord{
        new_record_id(), std::move(data.front().embedding), std::nullopt,
        std::map<std::string, std::string>{{"content", piece}}});
  }
  loss.settled = true;
}

}  // namespace sheafline
