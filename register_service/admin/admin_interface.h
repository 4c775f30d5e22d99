// CAdminInterface: the admin interface as one object. It owns the HTTP
// server (on the engine's event loop), the change stream (registry_watch.h)
// and the listings being written (admin_listing.h), answers every request
// (admin_api.h) and counts its replies by status.
//
// It works from the registry, the token and the `admin` address the
// controller's configuration holds, and a source of the figures of
// /metrics that only the controller knows (the engine's, the peers', the
// log's). It subscribes the change stream to the registry's change
// callback itself, and gives it up when it goes.
//
// Owned by the controller, created before its engine listens and destroyed
// before the engine (whose timers and event loop it uses) and the
// registry. Loop thread only: requests are answered inside the engine's
// Dispatch, so they touch the registry without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "admin_address.h"
#include "admin_metrics.h"

class CAdminListings;
class CHttpRequest;
class CHttpServer;
class CRegistry;
class CRegistryWatch;
class IAdminExchange;
class INetWork;

class CAdminInterface {
 public:
  // Fills in `snapshot` the figures the caller keeps: everything but the
  // registry's counts and the admin replies, which the interface fills.
  using MetricsSource = void (*)(void* owner, MetricsSnapshot* snapshot);
  // What GET /healthz answers: its status, with `body` filled.
  using HealthSource = int (*)(void* owner, std::string* body);

  // Keeps `registry`, `token` and `address`, which must outlive it; the
  // token and the address are read at every request, so that a change
  // shows at the next one. `metrics` (with `metrics_owner`) is called for
  // every /metrics answer.
  CAdminInterface(CRegistry* registry, const std::string* token, const AdminAddress* address,
                  MetricsSource metrics, void* metrics_owner);
  ~CAdminInterface();
  CAdminInterface(const CAdminInterface&) = delete;
  CAdminInterface& operator=(const CAdminInterface&) = delete;

  // Listens on the address over `engine`'s event loop, with the change
  // stream and the listings on its timers, and subscribes the stream to
  // the registry's changes. `admin_key` is the key as written, for the log
  // lines; a POST form's body may hold `large_body_bytes`. False (logged,
  // nothing kept) when it cannot listen. Without Start, requests handed to
  // Serve are still answered: listings in one go, a watch refused.
  bool Start(INetWork* engine, const std::string& admin_key, size_t large_body_bytes);

  // Answers one request and counts its status. A small slice of the sweep
  // runs first (CRegistry::SweepBeforeRead), which in a steady registry
  // takes out everything past its time; listings and reads also leave out
  // any record past its time that a sweep has not reached yet.
  int Serve(IAdminExchange* exchange);
  // Answers a GET /v1/watch with the change stream. False, the request
  // unanswered, when there is none (not started) or no room for another
  // stream.
  bool OpenWatch(IAdminExchange* exchange);
  // The figures of /metrics as they stand now, read from counters kept as
  // things change and the process's figures the system gives: the cost
  // does not grow with the registry. Records past their time that a sweep
  // has not reached yet are still counted.
  MetricsSnapshot CollectMetrics() const;

  // Who answers /healthz from now on; without one, 200 "ok".
  void set_health_source(HealthSource source, void* owner) {
    health_ = source;
    health_owner_ = owner;
  }
  // The answer of /healthz: its status, with `body` filled.
  int Health(std::string* body) const;

  CRegistry& registry() const { return *registry_; }
  const std::string& token() const { return *token_; }
  const AdminAddress& address() const { return *address_; }
  // The port listened on, -1 when it does not listen.
  int port() const;
  // The change stream; null until started.
  const CRegistryWatch* watch() const { return watch_.get(); }
  // The listings being written: until started, without an engine, each
  // answered at once.
  CAdminListings* listings() const { return listings_.get(); }

 private:
  static void on_request(void* owner, CHttpRequest* request);
  // Listings over the registry on `engine` (null: none, answered at once).
  std::unique_ptr<CAdminListings> ListingsOn(INetWork* engine) const;

  CRegistry* registry_;
  const std::string* token_;
  const AdminAddress* address_;
  MetricsSource metrics_;
  void* metrics_owner_;
  HealthSource health_ = nullptr;
  void* health_owner_ = nullptr;
  // Destroyed after the stream and the listings, whose streams it holds.
  std::unique_ptr<CHttpServer> server_;
  std::unique_ptr<CRegistryWatch> watch_;
  std::unique_ptr<CAdminListings> listings_;
  std::map<int, uint64_t> replies_;  // by status code
};
