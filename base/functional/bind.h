// Binding a target with some of its arguments into a callback:
//   base::BindOnce(&Fetch, url)                  -> OnceCallback<void(int)>
//   base::BindRepeating(&Foo::Tick, base::Unretained(this))
//   base::BindOnce(&Foo::Done, weak_factory_.GetWeakRef())
// Arguments are stored by value. A method bound to a WeakRef does not run
// once its receiver is gone, and the callback then reports itself
// cancelled. A raw receiver must be wrapped in Unretained.
#ifndef BASE_FUNCTIONAL_BIND_H_
#define BASE_FUNCTIONAL_BIND_H_

#include <utility>

#include "base/functional/bind_internal.h"
#include "base/functional/callback.h"

namespace base {

template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  return internal::Bind<true, OnceCallback>(std::forward<Functor>(functor),
                                            std::forward<Args>(args)...);
}

template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  return internal::Bind<false, RepeatingCallback>(
      std::forward<Functor>(functor), std::forward<Args>(args)...);
}

// Binds a pointer without owning it; the caller keeps the object alive for
// as long as the callback may run.
template <typename T>
internal::UnretainedWrapper<T> Unretained(T* object) {
  return internal::UnretainedWrapper<T>(object);
}

}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_H_
