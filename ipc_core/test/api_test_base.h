// A fixture that makes a node on the test driver and helpers to put and
// read plain bytes through the entry points.
#ifndef IPC_CORE_TEST_API_TEST_BASE_H_
#define IPC_CORE_TEST_API_TEST_BASE_H_

#include <string>
#include <utility>

#include "ipc_core/ipcz_entry_points.h"
#include "ipc_core/test/test_driver.h"
#include "gtest/gtest.h"

namespace ipcz::test {

class ApiTestBase : public testing::Test {
 protected:
  ApiTestBase() : api_(*GetIpczEntryPoints()) {
    EXPECT_EQ(api_.CreateNode(&driver_, IPCZ_CREATE_NODE_AS_BROKER, nullptr,
                              &node_),
              IPCZ_RESULT_OK);
  }
  ~ApiTestBase() override { api_.Close(node_, 0, nullptr); }

  std::pair<IpczHandle, IpczHandle> OpenPortals() {
    IpczHandle a = 0, b = 0;
    EXPECT_EQ(api_.OpenPortals(node_, 0, nullptr, &a, &b), IPCZ_RESULT_OK);
    return {a, b};
  }
  IpczResult PutString(IpczHandle portal, const std::string& text) {
    return api_.Put(portal, text.data(), text.size(), nullptr, 0, 0, nullptr);
  }
  // The next parcel's bytes, or "" with `result` set when there is none.
  std::string GetString(IpczHandle portal, IpczResult* result = nullptr) {
    char buffer[256];
    size_t num_bytes = sizeof(buffer);
    const IpczResult r = api_.Get(portal, 0, nullptr, buffer, &num_bytes,
                                  nullptr, nullptr, nullptr);
    if (result)
      *result = r;
    return r == IPCZ_RESULT_OK ? std::string(buffer, num_bytes) : "";
  }
  uint32_t StatusFlags(IpczHandle portal) {
    PortalStatus status = {sizeof(status)};
    EXPECT_EQ(api_.QueryStatus(portal, 0, nullptr, &status), IPCZ_RESULT_OK);
    return status.flags;
  }
  void Close(IpczHandle handle) {
    EXPECT_EQ(api_.Close(handle, 0, nullptr), IPCZ_RESULT_OK);
  }

  IpczEntryPoints& api_;
  TestDriver driver_;
  IpczHandle node_ = 0;
};

}  // namespace ipcz::test

#endif  // IPC_CORE_TEST_API_TEST_BASE_H_
