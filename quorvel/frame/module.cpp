// The module definition and its initialisation: the one place that knows
// the frame, the records and GTF processing together.
#include "compat.hpp"
#include "constants.hpp"
#include "lifetime.hpp"
#include "namespace.hpp"
#include "ordinary.hpp"
#include "tables.hpp"
#include "version.hpp"

#include "../gtf/functions.hpp"
#include "../records/exon.hpp"
#include "../records/transcript.hpp"

#include <string>

// Set by a host program before initialisation to run the module as the main program.
extern "C" {
__attribute__((visibility("default"))) int module_is_main_quorvel__brisden = 0;
}

namespace quorvel::frame {

namespace {

constexpr const char* module_doc =
    "Module to compare GTF files and anotate each transcripts\n"
    "with the number of time it was found in the GTF";

FunctionInfo fn_module_body{"<module>", "init quorvel.brisden", 1};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

void bind(PyObject* name, PyObject* value) {
    check(PyDict_SetItem(module_state.dict, name, value));
}

// Step 2: a RuntimeWarning when the running line is not the one we were built for.
bool warn_on_version_mismatch() noexcept {
    std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    std::string running = major_minor(Py_GetVersion());
    if (built == running) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::version_mismatch, built.c_str(),
                            "quorvel.brisden", running.c_str()) == 0;
}

// Tried inside the package first, so a submodule of that name wins.
Ref import_name(PyObject* name) {
    Ref locals = checked(PyDict_New());
    Ref fromlist = checked(PyList_New(0));
    PyObject* module = PyImport_ImportModuleLevelObject(name, module_state.dict, locals.get(),
                                                        fromlist.get(), 1);
    if (module) return Ref::steal(module);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyError{};
    PyErr_Clear();
    return checked(PyImport_ImportModuleLevelObject(name, module_state.dict, locals.get(),
                                                    fromlist.get(), 0));
}

// Without a package the relative import cannot resolve and the interpreter
// warns; 3.6 runs us before it sets one, so give it the parent of our name.
void ensure_package(PyObject* full_name) {
    PyObject* package = PyDict_GetItemWithError(module_state.dict, k.str_dunder_package);
    if (package && package != Py_None) return;
    if (PyErr_Occurred()) throw PyError{};
    Py_ssize_t length = PyUnicode_GET_LENGTH(full_name);
    Py_ssize_t dot = PyUnicode_FindChar(full_name, '.', 0, length, -1);
    if (dot == -2) throw PyError{};
    Ref parent = checked(PyUnicode_Substring(full_name, 0, dot < 0 ? 0 : dot));
    bind(k.str_dunder_package, parent.get());
}

void enter_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = PyDict_GetItemWithError(modules, k.str_module_name);
    if (entry) return;
    if (PyErr_Occurred()) throw PyError{};
    check(PyDict_SetItem(modules, k.str_module_name, module));
}

void bind_type(PyObject* name, PyTypeObject* type) {
    bind(name, reinterpret_cast<PyObject*>(type));
    install_pickling_refusal(type, reduce_internal_name, setstate_internal_name);
}

void bind_function(PyMethodDef* def) {
    Ref function = checked(PyCFunction_NewEx(def, nullptr, k.str_module_name));
    Ref name = checked(PyUnicode_InternFromString(def->ml_name));
    bind(name.get(), function.get());
}

void run_self_test_if_main(Call& body) {
    body.at(280);
    Ref name = lookup_global(k.str_dunder_name);
    if (!PyUnicode_CheckExact(name.get()) || PyUnicode_Compare(name.get(), k.str_dunder_main) != 0)
        return;
    Ref tests = lookup_global(k.str_tests);
    body.at(281);
    checked(PyObject_CallNoArgs(tests.get()));
}

void take_module(PyObject* module) {
    module_state.module = Py_NewRef(module);
    PyObject* dict = PyModule_GetDict(module);
    Py_XINCREF(dict);
    Py_XSETREF(module_state.dict, dict);
    check(dict);
}

// The namespace as the last initialisation left it, from which 3.6 fills
// the module of a later import; lives as long as the process.
PyObject* kept_namespace = nullptr;

// Steps 3 to 18 after the version check; throws with the failing step's line
// in `body`.
void fill(PyObject* module, Call& body) {
    take_module(module);
    PyObject* builtins_module = check(PyImport_AddModule("builtins"));
    // Held: on 3.6 it may belong to an interpreter that ends before us.
    Py_XSETREF(module_state.builtins_dict, Py_NewRef(PyModule_GetDict(builtins_module)));
    Ref full_name = checked(PyModule_GetNameObject(module));
    build_strings_and_ints();  // each step completes what a failed attempt left
    bind(k.str_dunder_builtins, builtins_module);
    if (module_is_main_quorvel__brisden) bind(k.str_dunder_name, k.str_dunder_main);
    enter_in_sys_modules(module);
    capture_builtins();
    build_cached_constants();
    gtf::prepare_profile_codes();
    body.at(47);
    records::ready_exon_type();
    bind_type(k.str_Exon, &records::ExonType);
    body.at(106);
    records::ready_transcript_type();
    bind_type(k.str_Transcript, &records::TranscriptType);
    body.at(1);
    body.start();
    ensure_package(full_name.get());
    body.at(6);
    bind(k.str_re, import_name(k.str_re).get());
    body.at(7);
    bind(k.str_sys, import_name(k.str_sys).get());
    bind_patterns(body);
    ordinary::capture_types();
    bind_tables(body);
    body.at(226);
    bind_function(&gtf::get_transcr_from_gtf_def);
    body.at(262);
    bind_function(&gtf::get_transc_counts_from_gtf_def);
    body.at(270);
    bind_function(&gtf::tests_def);
    run_self_test_if_main(body);
    body.at(1);
    Ref test_dict = checked(PyDict_New());
    bind(k.str_dunder_test, test_dict.get());
    if constexpr (!compat::multi_phase_init)
        Py_XSETREF(kept_namespace, checked(PyDict_Copy(module_state.dict)).release());
    body.finish(Py_None);
}

// The interpreter whose import runs our initialisation, while it runs.
PyInterpreterState* initialising_in = nullptr;

bool execute(PyObject* module) noexcept {
    if (!warn_on_version_mismatch()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init quorvel.brisden");
        return false;
    }
    Call body(fn_module_body);
    initialising_in = PyThreadState_Get()->interp;
    try {
        fill(module, body);
        initialising_in = nullptr;
        return true;
    } catch (...) {
        set_error_from_current_exception();
    }
    initialising_in = nullptr;
    body.fail();
    Py_CLEAR(module_state.module);  // no longer counts as initialised
    return false;
}

// Copies one attribute of the import spec; a missing one is skipped.
void copy_spec_attribute(PyObject* spec, const char* from, PyObject* dict, const char* to,
                         bool skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
        return;
    }
    Ref owned = Ref::steal(value);
    if (skip_none && value == Py_None) return;
    check(PyDict_SetItemString(dict, to, value));
}

Ref create_from_spec(PyObject* spec) {
    Ref name = checked(PyObject_GetAttrString(spec, "name"));
    Ref module = checked(PyModule_NewObject(name.get()));
    PyObject* dict = check(PyModule_GetDict(module.get()));
    copy_spec_attribute(spec, "loader", dict, "__loader__", false);
    copy_spec_attribute(spec, "origin", dict, "__file__", false);
    copy_spec_attribute(spec, "parent", dict, "__package__", false);
    copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true);
    return module;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (module_state.first_interpreter == -1) {
        module_state.first_interpreter = id;
    } else if (id != module_state.first_interpreter) {
        PyErr_SetString(PyExc_ImportError, msg::interpreter_change);
        return nullptr;
    }
    if (module_state.module) return Py_NewRef(module_state.module);
    try {
        return create_from_spec(spec).release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

int module_exec(PyObject* module) noexcept {
    if (module_state.module) {
        if (module_state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, msg::reinitialisation);
        return -1;
    }
    return execute(module) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "brisden",
    .m_doc = module_doc,
    // No state of its own per module object. Under single-phase
    // initialisation this also makes each new import call the entry point
    // (rather than fill a new module from a copy of the first namespace
    // behind our back), so the code can follow the module that import gets.
    .m_size = 0,
    .m_methods = no_methods,
    .m_slots = compat::multi_phase_init ? module_slots : nullptr,
};

// The full name, which PyModule_Create finds by itself only while the loader
// runs the entry point from the library for the first time.
Ref new_module() {
    Ref module = checked(PyModule_Create(&module_def));
    if (k.str_module_name)
        check(PyObject_SetAttr(module.get(), k.str_dunder_name, k.str_module_name));
    return module;
}

// A new module object holding what `names` holds, as the interpreter fills
// one for an import of a module it has seen before.
Ref module_filled_from(PyObject* names) {
    Ref module = new_module();
    check(PyDict_Update(PyModule_GetDict(module.get()), names));
    return module;
}

// The module that sys.modules is about to hold becomes the one the code
// reads, so rebinding its attributes is seen.
PyObject* follow(Ref module) {
    Ref dict = Ref::dup(check(PyModule_GetDict(module.get())));
    Py_SETREF(module_state.module, Py_NewRef(module.get()));
    Py_SETREF(module_state.dict, dict.release());
    return module.release();
}

// A module of its own for an interpreter other than the one that made ours:
// when that interpreter ends, it empties only its own. Filled from the kept
// namespace, or from ours while it is still being made.
Ref copy_for_another_interpreter() {
    return module_filled_from(initialising_in ? module_state.dict : kept_namespace);
}

enum class Served { ours, followed, copy, fresh };

// What an import in the calling interpreter gets while the module slot is set.
Served serve_import() noexcept {
    if (initialising_in == PyThreadState_Get()->interp) return Served::ours;
    if (PyState_FindModule(&module_def) == module_state.module) {
        // Loaded again under another name: the module itself. Imported again
        // after its sys.modules entry went: a new module object filled from
        // the kept namespace, which the code then follows.
        return compat::loading_the_library() ? Served::ours : Served::followed;
    }
    // Another interpreter gets a copy while ours is being made, or while the
    // interpreter that made it still runs, unless it is the main one: that
    // outlives every other, so it takes the module over.
    if (initialising_in) return Served::copy;
    if (!compat::in_main_interpreter() &&
        compat::held_by_running_interpreter(module_state.module, &module_def))
        return Served::copy;
    // Otherwise the interpreter that made ours has ended and emptied its
    // namespace; this one gets a module of its own, read from now on.
    return Served::fresh;
}

// Called for every import that finds no module in sys.modules, in any
// interpreter of the process.
PyObject* init_single_phase() noexcept {
    try {
        if (module_state.module) {
            switch (serve_import()) {
                case Served::ours: return Py_NewRef(module_state.module);
                case Served::followed: return follow(module_filled_from(kept_namespace));
                case Served::copy: return copy_for_another_interpreter().release();
                case Served::fresh: Py_CLEAR(module_state.module); break;
            }
        }
        Ref module = new_module();
        return execute(module.get()) ? module.release() : nullptr;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace

}  // namespace quorvel::frame

QUORVEL_EXPORT PyObject* PyInit_brisden() {
    using namespace quorvel;
    if constexpr (compat::multi_phase_init) return PyModuleDef_Init(&frame::module_def);
    return frame::init_single_phase();
}
