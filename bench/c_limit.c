/* The C limit: what a detailed record cannot avoid, for the benchmark only.
 *
 * Logger(path).info(message, *args) formats the message with %, builds the
 * detailed line
 *     [YYYY-MM-DD HH:MM:SS,mmm] [thread] [INFO] [file:function:line] message
 * and makes the three system calls of an admitted record with the interpreter
 * lock held: write(2), lseek(fd, 0, SEEK_END) as the size test, write(fd).
 * The time text is cached per second, the thread name per thread, and the
 * location (the caller of the code that logged, as the module names it) per
 * code object and instruction offset. Nothing is checked.
 *
 * Logger(path, check_console=True) also asks, right before the console's
 * write, whether descriptor 2 can still be sought in (lseek(2, 0, SEEK_CUR)):
 * the kind check that a write made with the lock held needs to stay away from
 * a descriptor made a pipe since the last record. That is four system calls,
 * the ones loggerModule makes with the console a file.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SITES 64
#define THREADS 64

typedef struct {
    PyCodeObject *code; /* owned, so that its address stays its own */
    int lasti;
    char text[512]; /* "file:function:line" */
    size_t len;
} Site;

typedef struct {
    unsigned long ident;
    char text[256];
    size_t len;
} ThreadName;

typedef struct {
    PyObject_HEAD
    int fd;
    int check_console;
    time_t second;
    char when[32]; /* "YYYY-MM-DD HH:MM:SS" */
    size_t when_len;
    Site sites[SITES];
    ThreadName threads[THREADS];
} Limit;

static void copy_utf8(PyObject *s, char *out, size_t cap, size_t *len) {
    Py_ssize_t n = 0;
    const char *p = s ? PyUnicode_AsUTF8AndSize(s, &n) : NULL;
    if (!p) {
        PyErr_Clear();
        p = "?";
        n = 1;
    }
    if ((size_t)n >= cap) n = (Py_ssize_t)cap - 1;
    memcpy(out, p, (size_t)n);
    *len = (size_t)n;
}

static const Site *site_of_caller(Limit *self) {
    static Site unknown = {NULL, 0, "?:?:0", 5};
    /* The module's records name the caller of the code that logged: the
     * innermost frame's outer one. */
    PyFrameObject *inner = PyEval_GetFrame();
    if (!inner) return &unknown;
    PyFrameObject *frame = PyFrame_GetBack(inner);
    if (!frame) return &unknown;
    PyCodeObject *code = PyFrame_GetCode(frame);
    int lasti = PyFrame_GetLasti(frame);
    size_t slot = (((size_t)code >> 4) ^ (size_t)lasti) % SITES;
    Site *site = &self->sites[slot];
    if (site->code == code && site->lasti == lasti) {
        Py_DECREF(code);
        Py_DECREF(frame);
        return site;
    }
    Py_XSETREF(site->code, code); /* the new reference is kept */
    site->lasti = lasti;
    char file[256], func[200];
    size_t file_len, func_len;
    copy_utf8(code->co_filename, file, sizeof file, &file_len);
    file[file_len] = 0;
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    copy_utf8(code->co_name, func, sizeof func, &func_len);
    func[func_len] = 0;
    int n = snprintf(site->text, sizeof site->text, "%s:%s:%d", base, func, PyFrame_GetLineNumber(frame));
    site->len = n < 0 ? 0 : (size_t)n >= sizeof site->text ? sizeof site->text - 1 : (size_t)n;
    Py_DECREF(frame);
    return site;
}

static const ThreadName *thread_name(Limit *self) {
    unsigned long ident = PyThread_get_thread_ident();
    ThreadName *t = &self->threads[ident % THREADS];
    if (t->ident == ident && t->len) return t;
    t->ident = ident;
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *current = threading ? PyObject_CallMethod(threading, "current_thread", NULL) : NULL;
    PyObject *name = current ? PyObject_GetAttrString(current, "name") : NULL;
    copy_utf8(name, t->text, sizeof t->text, &t->len);
    Py_XDECREF(name);
    Py_XDECREF(current);
    Py_XDECREF(threading);
    PyErr_Clear();
    return t;
}

static void put(char **at, const char *data, size_t len) {
    memcpy(*at, data, len);
    *at += len;
}

static PyObject *Limit_info(Limit *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "info(message, *args)");
        return NULL;
    }
    PyObject *text;
    if (nargs == 1) {
        text = Py_NewRef(args[0]);
    } else if (nargs == 2 && !PyTuple_Check(args[1])) {
        text = PyUnicode_Format(args[0], args[1]);
    } else {
        PyObject *rest = PyTuple_New(nargs - 1);
        if (!rest) return NULL;
        for (Py_ssize_t i = 1; i < nargs; i++) PyTuple_SET_ITEM(rest, i - 1, Py_NewRef(args[i]));
        text = PyUnicode_Format(args[0], rest);
        Py_DECREF(rest);
    }
    if (!text) return NULL;
    Py_ssize_t message_len;
    const char *message = PyUnicode_AsUTF8AndSize(text, &message_len);
    if (!message) {
        Py_DECREF(text);
        return NULL;
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != self->second) {
        struct tm parts;
        localtime_r(&now.tv_sec, &parts);
        self->when_len = strftime(self->when, sizeof self->when, "%Y-%m-%d %H:%M:%S", &parts);
        self->second = now.tv_sec;
    }
    const ThreadName *thread = thread_name(self);
    const Site *site = site_of_caller(self);

    char stack[4096];
    size_t need = self->when_len + thread->len + site->len + (size_t)message_len + 32;
    char *buf = need <= sizeof stack ? stack : PyMem_Malloc(need);
    if (!buf) {
        Py_DECREF(text);
        return PyErr_NoMemory();
    }
    char *at = buf;
    put(&at, "[", 1);
    put(&at, self->when, self->when_len);
    int ms = (int)(now.tv_nsec / 1000000);
    char msec[5] = {',', (char)('0' + ms / 100), (char)('0' + ms / 10 % 10), (char)('0' + ms % 10), 0};
    put(&at, msec, 4);
    put(&at, "] [", 3);
    put(&at, thread->text, thread->len);
    put(&at, "] [INFO] [", 10);
    put(&at, site->text, site->len);
    put(&at, "] ", 2);
    put(&at, message, (size_t)message_len);
    put(&at, "\n", 1);
    size_t len = (size_t)(at - buf);

    if (self->check_console) (void)lseek(2, 0, SEEK_CUR);
    ssize_t ignored = write(2, buf, len);
    (void)lseek(self->fd, 0, SEEK_END);
    ignored = write(self->fd, buf, len);
    (void)ignored;

    if (buf != stack) PyMem_Free(buf);
    Py_DECREF(text);
    Py_RETURN_NONE;
}

static int Limit_init(Limit *self, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"path", "check_console", NULL};
    const char *path;
    int check_console = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|p", names, &path, &check_console)) return -1;
    self->check_console = check_console;
    self->fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (self->fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        return -1;
    }
    self->second = -1;
    return 0;
}

static void Limit_dealloc(Limit *self) {
    for (int i = 0; i < SITES; i++) Py_CLEAR(self->sites[i].code);
    if (self->fd >= 0) close(self->fd);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyMethodDef Limit_methods[] = {
    {"info", (PyCFunction)(void (*)(void))Limit_info, METH_FASTCALL, "One detailed INFO record."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject LimitType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "_c_limit.Logger",
    .tp_basicsize = sizeof(Limit),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)Limit_init,
    .tp_dealloc = (destructor)Limit_dealloc,
    .tp_methods = Limit_methods,
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, .m_name = "_c_limit", .m_size = -1, .m_methods = NULL,
};

PyMODINIT_FUNC PyInit__c_limit(void) {
    if (PyType_Ready(&LimitType) < 0) return NULL;
    PyObject *m = PyModule_Create(&module);
    if (!m) return NULL;
    if (PyModule_AddObjectRef(m, "Logger", (PyObject *)&LimitType) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
