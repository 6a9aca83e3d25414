"""Start-up of velmora_impl and the type machinery every Python type uses.

The type machinery is exercised through _Probe, a small type of the test
bridge module registered the way velmora_impl registers its types.
"""

import gc
import sys

import pytest

import _velmora_bridge_test as bridge
import velmora_impl

# What the module offers once every model is in place.
MODULE_ATTRIBUTES = {
    "RidgeRegressionModel", "LogisticRegressionModel", "WarpedLinearRegressionModel",
    "_TargetWarper", "_RidgeRegressionModel", "_LogisticRegressionModel",
    "_WarpedLinearRegressionModel",
}


def test_import_gives_the_module_doc():
    assert velmora_impl.__doc__ == "Machine Learning Toolkit"
    assert velmora_impl.__name__ == "velmora_impl"


def test_module_offers_nothing_beyond_its_functions_and_types():
    names = {name for name in dir(velmora_impl) if not name.startswith("__")}
    assert names <= MODULE_ATTRIBUTES
    assert not hasattr(velmora_impl, "_Objective")


def test_import_does_not_import_numpy():
    import subprocess

    script = ("import sys, velmora_impl, _velmora_bridge_test; "
              "print('numpy' in sys.modules)")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            check=True)
    assert result.stdout.strip() == "False"


def test_type_names_come_from_the_dotted_full_name():
    probe_type = type(bridge.make_probe(None))
    assert probe_type is bridge._Probe
    assert probe_type.__name__ == "_Probe"
    assert probe_type.__qualname__ == "_Probe"
    assert probe_type.__module__ == "_velmora_bridge_test"
    assert probe_type.__doc__ == "_Probe"


def test_type_name_stays_readable_after_import():
    gc.collect()
    assert repr(bridge._Probe) == "<class '_velmora_bridge_test._Probe'>"
    with pytest.raises(TypeError, match="_velmora_bridge_test._Probe"):
        bridge._Probe.fail(object(), "x")


def test_type_cannot_be_called_or_subclassed():
    with pytest.raises(TypeError):
        bridge._Probe()
    with pytest.raises(TypeError):
        bridge._Probe.__new__(bridge._Probe)
    with pytest.raises(TypeError):
        type("Derived", (bridge._Probe,), {})


def test_properties_are_read_only():
    probe = bridge.make_probe(1)
    with pytest.raises(AttributeError):
        probe.held = 2
    with pytest.raises(AttributeError):
        del probe.calls
    with pytest.raises(AttributeError):
        probe.anything_else = 3  # instances have no attribute dictionary
    assert probe.held == 1


def test_instances_are_not_tracked_by_the_cycle_collector():
    assert not gc.is_tracked(bridge.make_probe(None))


def test_method_error_passes_and_the_instance_stays_usable():
    probe = bridge.make_probe(None)
    with pytest.raises(RuntimeError, match="^first failure$"):
        probe.fail("first failure")
    with pytest.raises(RuntimeError, match="^second failure$"):
        probe.fail("second failure")
    assert probe.calls == 2
    assert probe.call(lambda: 42) == 42


def test_callback_exception_reaches_the_caller_unchanged():
    probe = bridge.make_probe(None)
    raised = LookupError("from a callback")

    def callback():
        raise raised

    with pytest.raises(LookupError) as caught:
        probe.call(callback)
    assert caught.value is raised
    assert probe.call(lambda: "again") == "again"


def test_argument_errors_are_the_interpreters():
    probe = bridge.make_probe(None)
    with pytest.raises(TypeError):
        probe.fail()
    with pytest.raises(TypeError):
        probe.fail(1)


def test_none_returning_method_ignores_the_body_result():
    probe = bridge.make_probe(None)
    replacement = object()
    assert probe.replace(replacement) is None
    assert probe.held is replacement


def test_instances_release_what_they_own():
    held = object()

    def counts():
        # Counted outside assert statements, whose rewriting keeps references.
        return sys.getrefcount(held), sys.getrefcount(bridge._Probe)

    held_count, type_count = counts()
    probe = bridge.make_probe(held)
    # The native object holds the object; the instance holds its type.
    after_make = counts()
    probe.replace(held)
    after_replace = counts()
    del probe
    after_del = counts()
    assert after_make == (held_count + 1, type_count + 1)
    assert after_replace == (held_count + 1, type_count + 1)
    assert after_del == (held_count, type_count)


def test_getters_and_methods_hold_no_extra_references():
    held = object()
    probe = bridge.make_probe(held)
    count = sys.getrefcount(held)
    for _ in range(3):
        assert probe.held is held
        probe.call(lambda: held)
        probe.replace(held)
    assert sys.getrefcount(held) == count


# The module's own functions and types, as far as they are in place.
MODULE_FUNCTIONS = {
    "RidgeRegressionModel": "Constructs a ridge regression model",
    "WarpedLinearRegressionModel": "Constructs a warped linear regression model",
}
REGISTERED_TYPES = {
    "_RidgeRegressionModel": "RidgeRegressionModel",
    "_WarpedLinearRegressionModel": "WarpedLinearRegressionModel",
}


def test_types_are_registered_in_the_module_order():
    order = ["_TargetWarper", "_RidgeRegressionModel", "_LogisticRegressionModel",
             "_WarpedLinearRegressionModel"]
    types = [name for name, value in vars(velmora_impl).items() if isinstance(value, type)]
    assert types == [name for name in order if name in types]
    assert {"_TargetWarper", *REGISTERED_TYPES} <= set(types)


@pytest.mark.parametrize("name,doc", MODULE_FUNCTIONS.items())
def test_module_functions_carry_their_docs(name, doc):
    assert getattr(velmora_impl, name).__doc__ == doc


@pytest.mark.parametrize("name,maker", REGISTERED_TYPES.items())
def test_registered_types_are_named_after_the_module(name, maker):
    registered = getattr(velmora_impl, name)
    assert type(getattr(velmora_impl, maker)()) is registered
    assert registered.__name__ == registered.__qualname__ == name
    assert registered.__module__ == "velmora_impl"
    assert registered.__doc__ == name
    assert not hasattr(registered, "make_objective")
    gc.collect()
    assert repr(registered) == f"<class 'velmora_impl.{name}'>"


@pytest.mark.parametrize("name", REGISTERED_TYPES)
def test_registered_types_cannot_be_called_or_subclassed(name):
    registered = getattr(velmora_impl, name)
    type_references = sys.getrefcount(registered)
    with pytest.raises(TypeError):
        registered()
    with pytest.raises(TypeError):
        registered.__new__(registered)
    # No instance was made: each would hold a reference to its type.
    assert sys.getrefcount(registered) == type_references
    with pytest.raises(TypeError):
        type("Derived", (registered,), {})


@pytest.mark.parametrize("name,maker", REGISTERED_TYPES.items())
def test_model_instances_have_read_only_properties_and_cycle_tracking(name, maker):
    model = getattr(velmora_impl, maker)()
    # A model keeps its callbacks, which may refer back to it.
    assert gc.is_tracked(model)
    for attribute in ["within_tolerance", "anything_else"]:
        with pytest.raises(AttributeError):
            setattr(model, attribute, 1.0)
