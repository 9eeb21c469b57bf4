#pragma once

// A view model's look: what its properties show, one field a property, in a struct with a
// defaulted ==. The model keeps the look it last told, its getters read that one, and a new look
// tells only the signals of the fields that moved.

namespace skeldrin::app {

// The moves from one look to the next, told field by field once the next look is in place: a
// handler of any of the signals reads every property as it now is.
//   LookChanges(this, was, look_).tell(&Look::title, &FooModel::titleChanged).tell(...);
template <class Owner, class Look>
class LookChanges {
 public:
  LookChanges(Owner* owner, const Look& was, const Look& now)
      : owner_(owner), was_(was), now_(now) {}

  // Tells signal when field differs between the two looks.
  template <class T>
  const LookChanges& tell(T Look::*field, void (Owner::*signal)()) const {
    if (!(was_.*field == now_.*field)) (owner_->*signal)();
    return *this;
  }

 private:
  Owner* owner_;
  const Look& was_;
  const Look& now_;
};

}  // namespace skeldrin::app
