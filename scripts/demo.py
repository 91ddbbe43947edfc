"""A short tour of the installed module."""
import kelvo_agents
from kelvo_agents import _native


def main() -> None:
    print(f"kelvo_agents {_native.__version__}")
    print("submodules:")
    for name in _native.__all__[1:]:
        mod = getattr(_native, name)
        members = getattr(mod, "__all__", [])
        print(f"  {name:<14} {len(members):>3} names")
    print("exceptions:", ", ".join(_native.errors.__all__))


if __name__ == "__main__":
    main()
