/*
 * Runs jobs on a boost::asio thread pool, refusing new ones once Join starts or once max_queued_
 * jobs are waiting unstarted.
 */
#include "api/http/worker_pool.hpp"

#include <boost/asio/post.hpp>

namespace norvane::api::http {

WorkerPool::WorkerPool(size_t threads, size_t max_queued)
    : pool_(threads), max_queued_(max_queued) {}

WorkerPool::~WorkerPool() {
  Join();
}

bool WorkerPool::Submit(std::function<void()> job) {
  if (joined_.load()) return false;
  // Reserving the slot before checking keeps concurrent submitters from both taking the last slot.
  if (queued_.fetch_add(1) >= max_queued_) {
    queued_.fetch_sub(1);
    return false;
  }
  boost::asio::post(pool_, [this, job = std::move(job)] {
    queued_.fetch_sub(1);
    job();
  });
  return true;
}

void WorkerPool::Join() {
  joined_.store(true);
  pool_.join();
}

}  // namespace norvane::api::http
