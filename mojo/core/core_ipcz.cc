/*
 * Holds the process's single ipcz node, its configuration and its error handler in globals, and
 * moves driver objects in and out of ipcz boxes. InitIpczDriverNode has to succeed before anything
 * is boxed, as BoxDriverObject works on the stored node. A boxed object is a raw pointer that
 * carries one reference: boxing releases it into the box, peeking borrows it and unboxing takes it
 * back.
 */
#include "mojo/core/core_ipcz.h"

#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "ipc_core/node.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/scoped_ipcz_handle.h"

namespace mojo::core {

namespace {

ipcz::IpczHandle g_node = 0;
NodeConfig g_config = {};
ProcessErrorHandler g_error_handler = nullptr;

}  // namespace

// Zeroes the handle before Close runs, so a repeated reset closes nothing twice.
void ScopedIpczHandle::reset() {
  if (handle_)
    Ipcz().Close(std::exchange(handle_, 0), 0, nullptr);
}

bool InitIpczDriverNode(const NodeConfig& config) {
  g_config = config;
  const uint32_t feature = ipcz::Node::kIndependentIdAllocationFeatureId;
  ipcz::CreateNodeOptions options = {};
  options.size = sizeof(options);
  options.memory_flags = 1;
  if (config.enable_independent_id_allocation) {
    options.enabled_features = &feature;
    options.num_enabled_features = 1;
  }
  return Ipcz().CreateNode(GetIpczDriver(), config.is_broker ? 1 : 0,
                           &options, &g_node) == ipcz::IPCZ_RESULT_OK;
}

// Zero until InitIpczDriverNode has created the node.
ipcz::IpczHandle GetIpczNode() {
  return g_node;
}

const NodeConfig& GetNodeConfig() {
  return g_config;
}

ipcz::IpczHandle BoxDriverObject(ipcz::Ref<DriverObject> object) {
  ipcz::BoxContents contents = {};
  contents.size = sizeof(contents);
  contents.type = ipcz::IPCZ_BOX_TYPE_DRIVER_OBJECT;
  contents.object = reinterpret_cast<uint64_t>(object.get());
  ipcz::IpczHandle box = 0;
  // The reference is given up only once the box exists; a failure ends the process here.
  CHECK_EQ(Ipcz().Box(GetIpczNode(), &contents, 0, nullptr, &box),
           ipcz::IPCZ_RESULT_OK);
  (void)object.release();  // the box holds it now
  return box;
}

DriverObject* PeekDriverObject(ipcz::IpczHandle handle) {
  ipcz::BoxContents contents = {};
  contents.size = sizeof(contents);
  if (Ipcz().Unbox(handle, ipcz::IPCZ_UNBOX_PEEK, nullptr, &contents) !=
          ipcz::IPCZ_RESULT_OK ||
      contents.type != ipcz::IPCZ_BOX_TYPE_DRIVER_OBJECT) {
    return nullptr;
  }
  // The pointer holds only as long as the box keeps its reference.
  return reinterpret_cast<DriverObject*>(contents.object);
}

ipcz::Ref<DriverObject> UnboxDriverObject(ipcz::IpczHandle handle) {
  ipcz::BoxContents contents = {};
  contents.size = sizeof(contents);
  if (Ipcz().Unbox(handle, 0, nullptr, &contents) != ipcz::IPCZ_RESULT_OK)
    return nullptr;
  if (contents.type != ipcz::IPCZ_BOX_TYPE_DRIVER_OBJECT) {
    // Not ours to keep: another kind of contents goes with its box.
    if (contents.type == ipcz::IPCZ_BOX_TYPE_APPLICATION_OBJECT &&
        contents.destroyer) {
      contents.destroyer(contents.object, 0, nullptr);
    } else if (contents.type == ipcz::IPCZ_BOX_TYPE_SUBPARCEL) {
      Ipcz().Close(contents.object, 0, nullptr);
    }
    return nullptr;
  }
  // Takes over the reference that BoxDriverObject released, without adding another.
  return ipcz::Ref<DriverObject>::Adopt(
      reinterpret_cast<DriverObject*>(contents.object));
}

void SetDefaultProcessErrorHandler(ProcessErrorHandler handler) {
  g_error_handler = handler;
}

void ReportProcessError(std::string_view text) {
  CHECK_LE(text.size(), std::numeric_limits<uint32_t>::max());
  if (!g_error_handler)
    return;
  // The handler gets the caller's text uncopied and with its length, since a string_view need not
  // end in a zero byte.
  const ProcessErrorDetails details = {sizeof(details),
                                       static_cast<uint32_t>(text.size()),
                                       text.data(), 0, 0};
  g_error_handler(&details);
}

}  // namespace mojo::core
