"""A reference cycle through an engine object is never collected: break it yourself."""
import gc
import weakref

from kelvo_agents._native import callable as kc


class Doubler:
    def __call__(self, x, ctx):
        return x * 2


doubler = Doubler()
doubler.handle = kc.Callable.from_callable(doubler)  # doubler -> handle -> doubler
watch = weakref.ref(doubler)
del doubler
gc.collect()
print("alive after gc.collect():", watch() is not None)

# The collector cannot see through the handle; dropping it by hand ends the cycle.
watch().handle = None
print("alive after dropping the handle:", watch() is not None)

# Nor can you hold an engine object weakly.
try:
    weakref.ref(kc.Callable.identity())
except TypeError as e:
    print("TypeError:", e)
