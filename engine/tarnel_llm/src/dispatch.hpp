// The executor of SchemaProvider: sends admitted requests over the HTTP
// transport and decodes the answers. Internal to tarnel_llm.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "osk/runtime/options.hpp"
#include "osk/transport/http.hpp"
#include "tarnel/llm/decoder.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel::llm::detail {

// A token bucket for retries, shared by every dispatch of one provider, so a
// failing service is not hammered by many callers retrying at once.
class RetryBucket {
 public:
  RetryBucket(std::uint64_t capacity, double per_second);
  bool take();

 private:
  std::mutex mu_;
  double capacity_;
  double per_second_;
  double tokens_;
  std::chrono::steady_clock::time_point refilled_;
};

class SchemaExecutor : public ProviderExecutor, public std::enable_shared_from_this<SchemaExecutor> {
 public:
  explicit SchemaExecutor(osk::runtime::Options options);
  ~SchemaExecutor() override;

  osk::SharedOutcome execute(const PreparedProviderRequest& request) override;
  asio::awaitable<osk::SharedOutcome> execute_async(const PreparedProviderRequest& request) override;

 private:
  struct Call;
  // The transport, made at the first dispatch.
  std::shared_ptr<osk::transport::HttpClient> client();
  // The threads that run synchronous dispatches; null with 0 workers.
  std::shared_ptr<support::WorkerPool> workers();
  asio::awaitable<osk::SharedOutcome> run(const PreparedProviderRequest& request);
  // The phases of one dispatch, in the order `run` goes through them.
  osk::transport::Request attempt_request(const PreparedProviderRequest& request) const;
  std::optional<std::chrono::milliseconds> retry_pause(const osk::Error& error, const osk::runtime::RetryPolicy& policy,
                                                       std::uint32_t attempt, const PreparedProviderRequest& request);
  DecoderOptions decoder_options(const Call& call) const;
  asio::awaitable<void> decode(Call& call, osk::transport::Response& response);

  osk::runtime::Options options_;  // holds the credential; never copied into requests
  RetryBucket bucket_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::mutex client_mu_;
  std::shared_ptr<osk::transport::HttpClient> client_;
  std::shared_ptr<support::WorkerPool> workers_;
};

}  // namespace tarnel::llm::detail
