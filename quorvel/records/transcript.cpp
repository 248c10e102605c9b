// Placeholder until the Transcript record lands.
#include "transcript.hpp"

namespace quorvel::records {

PyTypeObject TranscriptType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorvel.brisden.Transcript",
    .tp_basicsize = sizeof(TranscriptObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Transcript is a collection of exons",
};

void ready_transcript_type() { check(PyType_Ready(&TranscriptType)); }

}  // namespace quorvel::records
