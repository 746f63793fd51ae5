// Marks the calling thread as inside an entry point for the scope's
// lifetime; nested scopes keep the mark until the outermost one ends. Trap
// events raised meanwhile say so.
#ifndef IPC_CORE_API_CALL_SCOPE_H_
#define IPC_CORE_API_CALL_SCOPE_H_

namespace ipcz {

class ApiCallScope {
 public:
  ApiCallScope();
  ApiCallScope(const ApiCallScope&) = delete;
  ApiCallScope& operator=(const ApiCallScope&) = delete;
  ~ApiCallScope();

  static bool IsInsideCall();

 private:
  const bool was_inside_;
};

}  // namespace ipcz

#endif  // IPC_CORE_API_CALL_SCOPE_H_
