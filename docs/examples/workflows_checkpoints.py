"""The state submodule: checkpoint keys, checkpointer handles and reducer markers."""
from kelvo_agents._native import state

key = state.CheckpointKey("wf-orders", "run-1", 3)
print(key, key.super_step)

store = state.InMemoryCheckpointer()
print(store, store.len(), store.is_empty())

# The same store, as the handle any checkpointer is passed around as.
print(state.in_memory_checkpointer())

# Reducers name how a channel merges; they carry no operation of their own.
print([repr(cls()) for cls in (state.LastWriteWins, state.AppendList, state.AppendMessages,
                               state.MergeMap, state.MaxByTimestamp)])

try:
    state.sqlite_checkpointer("checkpoints.db")
except NotImplementedError as e:
    print("NotImplementedError:", e)
