// The process-wide slot of the maker's hook object. The updater's main
// function makes the object and stores it here; code of the update client
// and of the updater reads the slot and, when an object is there, calls
// its hook at a fixed point of its own work. The object's code is the
// maker's (ferrow/updater); this interface lets lower layers call it.
#ifndef BRISEL_UPDATER_UPDATER_HELPER_H_
#define BRISEL_UPDATER_UPDATER_HELPER_H_

namespace update_client {
class Configurator;
struct UpdateContext;
}  // namespace update_client

namespace updater {

class UpdaterHelper {
 public:
  virtual ~UpdaterHelper() = default;

  // Called as the last step of making each update context; never fails.
  virtual void OnUpdateContextCreated(
      update_client::Configurator& config,
      const update_client::UpdateContext& context) = 0;
};

// The object in the slot, or null. Read and written on the main sequence.
UpdaterHelper* GetUpdaterHelper();
// Not owned; null empties the slot.
void SetUpdaterHelper(UpdaterHelper* helper);

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATER_HELPER_H_
