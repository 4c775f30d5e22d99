// CRegister::StoreApplier: how the cluster store (store/cluster_store.h)
// changes the controller's registry with what it reads from Redis: puts
// with the record's original reporter and report time, removals logged as
// the store's, each at the registry's clock read now (the store's replies
// arrive outside the peers' read callbacks). Owned by the controller,
// which outlives it; loop thread only.
#pragma once

#include "cluster_store.h"
#include "register.h"

class CRegister::StoreApplier : public IStoreApplier {
 public:
  explicit StoreApplier(CRegister* service) : service_(service) {}

  bool ApplyPut(std::string_view name, const RegisteredServer& record) override;
  void ApplyRemove(std::string_view name, RecordChange change) override;
  bool Find(std::string_view name, RegisteredServer* record) override;
  void ForEachRecord(const Visit& visit) override;
  size_t RecordCount() override;

 private:
  CRegister* service_;
};
