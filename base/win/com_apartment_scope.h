// Initialises COM on the calling thread for the scope's lifetime.
#ifndef BASE_WIN_COM_APARTMENT_SCOPE_H_
#define BASE_WIN_COM_APARTMENT_SCOPE_H_

#include <windows.h>

namespace base::win {

class ComApartmentScope {
 public:
  enum class Apartment {
    kSingleThreaded = 0,
    kMultiThreaded = 1,
  };

  explicit ComApartmentScope(Apartment apartment);
  ComApartmentScope(const ComApartmentScope&) = delete;
  ComApartmentScope& operator=(const ComApartmentScope&) = delete;
  ~ComApartmentScope();

  bool Succeeded() const { return SUCCEEDED(hr_); }
  HRESULT hr() const { return hr_; }

 private:
  const HRESULT hr_;
};

}  // namespace base::win

#endif  // BASE_WIN_COM_APARTMENT_SCOPE_H_
