#pragma once

namespace mirvane {

// Something a loop owns once it is done: deleted at the end of the loop's
// turn, after every report or completion the loop already took for it has
// been handed over, rather than by itself inside one of its own calls.
class LoopRetiree {
  public:
    virtual ~LoopRetiree() = default;

  private:
    friend class LoopRetirees;
    LoopRetiree* nextRetired_ = nullptr;
};

// The retirees of one loop's turn. Taking one never allocates, so a
// connection can always be retired, however short memory is.
class LoopRetirees {
  public:
    LoopRetirees() = default;
    LoopRetirees(const LoopRetirees&) = delete;
    LoopRetirees& operator=(const LoopRetirees&) = delete;
    ~LoopRetirees() { deleteAll(); }

    void add(LoopRetiree& retiree) {
        retiree.nextRetired_ = first_;
        first_ = &retiree;
    }

    // At the end of the turn.
    void deleteAll() {
        while (first_ != nullptr) {
            LoopRetiree* retiree = first_;
            first_ = retiree->nextRetired_;
            delete retiree;
        }
    }

  private:
    LoopRetiree* first_ = nullptr;
};

}  // namespace mirvane
