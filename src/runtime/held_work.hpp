#pragma once
// Work a thread holds for others while it runs something else, handed on before the thread
// blocks. A worker holds more than the step it runs: the starts of a loop queued behind the one
// it runs, the guest calls its handler made so far (its call batch, which its base job runs),
// the steps an inline scope defers to run once the current one returns, and the guest lane
// when it is in it. A step that blocks in a synchronous guest (a predicate, a policy, a
// subscriber) would hold all of that for as long as the guest takes. So a thread about to block
// hands every piece of it to other threads first, and blocks holding only its own step.
//
// Each kind registers its hand-off once (on_hand_off); a hand-off is cheap when the thread
// holds nothing of its kind, and a second one right after the first finds nothing left.
namespace kelvo::runtime {

using HandOff = void (*)();

// Any time, from any thread: `fn` takes part in every hand_off_held_work from now on. At most a
// few kinds register; registering one more than there is room for is fatal.
void on_hand_off(HandOff fn);

// On a thread about to block: everything it holds for others goes to other threads (the kinds
// in the order they registered, then the steps of its inline scopes, then the lane). Blocking
// waits (BlockingWait) call it; a caller that queues the work it will wait for calls it before
// queueing, so that what it held goes ahead of that work.
void hand_off_held_work();

}  // namespace kelvo::runtime
