// A handle object for tests that counts how often it is closed and marks
// when it is destroyed, so a test can see that each object goes once.
#ifndef IPC_CORE_TEST_TEST_OBJECT_H_
#define IPC_CORE_TEST_TEST_OBJECT_H_

#include "ipc_core/handle_object.h"
#include "ipc_core/ref.h"

namespace ipcz::test {

struct TestObjectCounters {
  int closes = 0;
  int destructions = 0;
};

class TestObject : public HandleObject {
 public:
  explicit TestObject(TestObjectCounters& counters)
      : HandleObject(HandleObjectType::kBox), counters_(counters) {}

  IpczResult Close() override {
    ++counters_.closes;
    return IPCZ_RESULT_OK;
  }

 private:
  ~TestObject() override { ++counters_.destructions; }

  TestObjectCounters& counters_;
};

inline Ref<HandleObject> MakeTestObject(TestObjectCounters& counters) {
  return Ref<HandleObject>::Adopt(new TestObject(counters));
}

}  // namespace ipcz::test

#endif  // IPC_CORE_TEST_TEST_OBJECT_H_
