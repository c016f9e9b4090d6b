// Client access restrictions: parsing, evaluation of restriction lists and
// interpretation of access map values.
#include "chat/chat_check.h"

#include <fcntl.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include "config/dict.h"
#include "config/dict_open.h"
#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "config/valid_hostname.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

// Filled from var_client_checks by chat_check_init and shared by all three entry points. Memos
// hold indexes into this argv, so rebuilding it must go together with a new check_generation.
ARGV* _client_restrctions = nullptr;
// Maps a class name to its parsed ARGV, which the table owns. The values are freed through
// free_argv_value when the table is rebuilt.
HTABLE* _rest_classes = nullptr;
MATCH_LIST* _mynetworks = nullptr;
VSTRING* error_text = nullptr;
// Built on the first call of match_parent_style and then kept; chat_check_init does not rebuild
// it.
MATCH_LIST* match_par_dom_list = nullptr;

int var_non_fqdn_code = 504;
int var_unk_name_code = 450;
int var_bad_name_code = 501;
int var_unk_client_code = 450;
int var_defer_code = 450;
int var_reject_code = 554;

// The colon is not a separator, so a "type:name" table reference stays one word, and a colon in a
// word is what marks it as a table.
#define CHECK_SEPARATORS ", \t\r\n"

#define PERMIT "permit"
#define DEFER "defer"
#define REJECT "reject"
#define REJECT_UNKNOWN_CLIENT "reject_unknown_client"
#define PERMIT_MYNETWORKS "permit_mynetworks"
#define CHECK_CLIENT_ACL "check_client_access"
#define CHECK_COMMAND_ACL "check_command_access"
#define CHECK_MAIL_ACL "check_mail_access"

static const char* nz(const char* s) { return s ? s : ""; }

// strcasecmp equality, the first characters compared before the call: most
// names of a list differ from most restriction names there.
static bool same_name(const char* a, const char* b) {
    return tolower((unsigned char)a[0]) == tolower((unsigned char)b[0]) && strcasecmp(a, b) == 0;
}

// Classes being evaluated, innermost last: re-entering one of them would
// recurse without end, since the same state gives the same lookups.
static const char* active_classes[CHAT_CHECK_MAX_NESTING];
// Doubles as the index of the next free slot in active_classes. check_class raises it before
// evaluating a class and lowers it afterwards, so it is zero between checks.
static int active_class_count = 0;

static void free_argv_value(char* value) { argv_free((ARGV*)value); }

// Lookups in the tables that the restrictions opened themselves are
// remembered for the life of the process: those tables are read-only files
// that change by replacement only (a replaced table ends the service
// process after its connection) or are read whole at open (cidr), so a key
// gives the same answer every time, and a client's checks, which run again
// for every command, cost no table access after the first. Only definite
// answers are kept, and few: a client that tries many distinct keys empties
// the memory rather than growing it.
namespace {
// A missing key is remembered too, with found false and an empty value, so repeated misses also
// cost no table access.
struct Remembered {
    bool found;
    std::string value;
};
// The limit counts the answers of all tables together, not those of each table.
const size_t kRememberMax = 512;
struct TableMemory {
    std::string name;  // the registration name
    std::unordered_map<std::string, Remembered> answers;
};
// Being a key of this map is what marks a table as one whose answers may be kept; checked_lookup
// asks every other table anew each time.
std::unordered_map<const DICT*, TableMemory> remembered_tables;
size_t remembered_count = 0;

// Clears the answers but leaves the table entries in place. The tables stay marked as
// rememberable, and the iterator that checked_lookup holds across this call stays valid.
void forget_answers() {
    for (auto& t : remembered_tables) t.second.answers.clear();
    remembered_count = 0;
}

// A key in lower case, in the object itself for the usual short key.
class LowerKey {
  public:
    explicit LowerKey(const char* key) {
        const size_t n = strlen(key);
        // A key of up to 255 characters fits with its terminator; from 256 on it goes to the heap.
        // The loop below runs to i == n so that the terminator is copied as well.
        char* out = n < sizeof(small_) ? small_ : (heap_ = mymalloc(static_cast<int>(n) + 1));
        for (size_t i = 0; i <= n; ++i) out[i] = static_cast<char>(tolower((unsigned char)key[i]));
        text_ = out;
    }
    ~LowerKey() {
        if (heap_) myfree(heap_);
    }
    // text_ may point into this very object or at memory the destructor frees, so a copy would
    // dangle or free the block twice.
    LowerKey(const LowerKey&) = delete;
    LowerKey& operator=(const LowerKey&) = delete;
    const char* text() const { return text_; }

  private:
    char small_[256];
    char* heap_ = nullptr;
    const char* text_;
};

// What an evaluation looked at, so the entry points can tell the elements
// that depend on the client alone, and the command checks that depend on
// nothing but the client and the command (see ChatCheckMemo). Each element
// of a list adds what it (and the evaluations it nests) looked at.
struct Looked {
    bool request = false;         // the command or the mail address
    bool mail = false;            // the mail address
    bool changing_table = false;  // a table whose answers are not remembered
    // Flags are only ever added, so merging a nested evaluation cannot hide what an outer one has
    // already looked at.
    Looked& operator|=(const Looked& o) {
        request |= o.request;
        mail |= o.mail;
        changing_table |= o.changing_table;
        return *this;
    }
};
// Shared by the whole evaluation: the lookup functions set flags here, run_list separates them per
// element, and entry_point clears them before a check and reads them after it.
Looked looked;
// Changes whenever the lists are rebuilt, so a memo of the old ones is void.
unsigned check_generation = 1;

// Table types whose answers checked_lookup may keep. Adding a type here is right only if a key
// gives the same answer for as long as the table is open.
bool table_is_fixed_file(const DICT* dict) {
    static const char* const types[] = {"hash", "btree", "cidr", "static"};
    for (const char* t : types)
        if (strcmp(dict->type, t) == 0) return true;
    return false;
}
}  // namespace

// Splits a restriction list into words and opens the tables it names, so that evaluation finds
// them by dict_handle. For "check_client_access hash:t, reject" the result has three words, and
// hash:t is registered under that full name. A null argument gives an empty list. The caller owns
// the result.
ARGV* chat_check_parse(const char* checks) {
    if (msg_verbose) msg_info("chat_check_parse: %s", nz(checks));
    ARGV* argv = argv_alloc(1);
    // mystrtok writes terminators into the text it splits, so it works on a private copy.
    char* saved = mystrdup(nz(checks));
    char* bp = saved;
    char* word;
    while ((word = mystrtok(&bp, CHECK_SEPARATORS)) != nullptr) {
        argv_add(argv, word, (char*)0);
        // A table that several lists name is opened once. One that is already registered is used
        // as it is and is not newly marked as rememberable here.
        if (strchr(word, ':') != nullptr && dict_handle(word) == nullptr) {
            DICT* dict = dict_open(word, O_RDONLY, DICT_FLAG_LOCK);
            dict_register(word, dict);
            if (table_is_fixed_file(dict)) remembered_tables[dict].name = word;
        }
    }
    argv_terminate(argv);
    myfree(saved);
    return argv;
}

// Tells whether name is listed in var_par_dom_match, which decides if a domain pattern also covers
// its subdomains.
int match_parent_style(const char* name) {
    if (match_par_dom_list == nullptr)
        match_par_dom_list = match_list_init(0, nz(var_par_dom_match), 1, match_string);
    return match_list_match(match_par_dom_list, name);
}

// May be called again to reload: each list is freed before its replacement is built. Table memory
// is cleaned up first, because the parsing below can open tables and add entries to it.
void chat_check_init() {
    if (error_text == nullptr) error_text = vstring_alloc(10);
    // Makes entry_point drop each memo made with the old lists, whose resume positions would
    // otherwise index into a different list.
    if (++check_generation == 0) check_generation = 1;
    // Forget everything, and the tables no longer registered as they were.
    forget_answers();
    // Only the pointer is compared and the DICT itself is not touched, since a table that is no
    // longer registered may be gone. An erased table is marked again if the parsing below reopens
    // it.
    for (auto it = remembered_tables.begin(); it != remembered_tables.end();)
        it = dict_handle(it->second.name.c_str()) == it->first ? std::next(it)
                                                               : remembered_tables.erase(it);

    if (_mynetworks) match_list_free(_mynetworks);
    // The two match functions pair up with the two strings run_list passes later: the client name
    // goes to match_hostname, the address to match_hostaddr.
    _mynetworks = match_list_init(match_parent_style("mynetworks") ? MATCH_FLAG_PARENT : 0,
                                  nz(var_mynetworks), 2, match_hostname, match_hostaddr);

    if (_client_restrctions) argv_free(_client_restrctions);
    _client_restrctions = chat_check_parse(var_client_checks);

    if (_rest_classes) htable_free(_rest_classes, free_argv_value);
    _rest_classes = htable_create(1);
    char* saved = mystrdup(nz(var_rest_classes));
    char* bp = saved;
    char* name;
    while ((name = mystrtok(&bp, CHECK_SEPARATORS)) != nullptr) {
        const char* value = mail_conf_lookup_eval(name);
        // A class without a definition stops the process here, during setup, rather than turning
        // into an empty list that decides nothing.
        if (value == nullptr || *value == 0)
            msg_fatal("restriction class `%s' needs a definition", name);
        // The expansion lives in a shared buffer; parsing copies it first.
        htable_enter(_rest_classes, name, (char*)chat_check_parse(value));
    }
    myfree(saved);
}

// Looks key up in dict; a table that cannot answer ends the process, since
// an access decision must not be guessed. The value is returned as a copy:
// interpreting it may look up the same table again.
static char* checked_lookup(DICT* dict, const char* table, const char* key) {
    // A null result means either "no such key" or "lookup failed", and only dict_errno tells them
    // apart, so it has to be cleared before the lookup.
    dict_errno = 0;
    const auto memory = remembered_tables.find(dict);
    const bool remember = memory != remembered_tables.end();
    if (!remember) {
        // Makes run_list and entry_point leave this result out of the memo, so the table is asked
        // again at the next check.
        looked.changing_table = true;
    } else {
        // Both paths give the caller its own copy or null, so the caller frees a value without
        // knowing where it came from.
        auto k = memory->second.answers.find(key);
        if (k != memory->second.answers.end())
            return k->second.found ? mystrdup(k->second.value.c_str()) : nullptr;
    }
    const char* value = dict->lookup(dict, key);
    if (value == nullptr && dict_errno != 0) msg_fatal("%s: table lookup problem", table);
    if (remember) {
        // With 512 answers held, the next new key first empties the memory of all tables and is
        // then stored as the only answer, leaving the count at 1.
        if (remembered_count >= kRememberMax) forget_answers();
        memory->second.answers[key] = Remembered{value != nullptr, value ? value : ""};
        remembered_count++;
    }
    return value ? mystrdup(value) : nullptr;
}

static DICT* registered_table(const char* who, const char* table) {
    DICT* dict = dict_handle(table);
    // Tables are registered when a list is parsed, and check_table_result turns away map values
    // that contain a colon, so a missing table here is a program error rather than a bad setting.
    if (dict == nullptr) msg_panic("%s: dictionary not found: %s", who, table);
    return dict;
}

static int table_result(ChatState* state, const char* table, char* value, const char* datum,
                        const char* reply_name, const char* reply_class, const char* def_acl) {
    // Takes over value and frees it once it has been interpreted. The interpretation may evaluate
    // a nested restriction list, so the text has to last until it returns.
    int status = check_table_result(state, table, value, datum, reply_name, reply_class, def_acl);
    myfree(value);
    return status;
}

// check_access with the text named in diagnostics given apart from the key.
static int check_access_datum(ChatState* state, const char* table, const char* key, int flags,
                              int* found, const char* datum, const char* reply_name,
                              const char* reply_class, const char* def_acl) {
    if (msg_verbose) msg_info("%s: %s", "check_access", key);
    DICT* dict = registered_table("check_access", table);
    // Zero flags allow any table; otherwise the table must have at least one of the given flags,
    // and one that has none counts as not found without a lookup.
    if (flags == 0 || (dict->flags & flags) != 0) {
        const LowerKey low(key);
        char* value = checked_lookup(dict, table, low.text());
        if (value != nullptr) {
            *found = 1;
            return table_result(state, table, value, datum, reply_name, reply_class, def_acl);
        }
    }
    *found = 0;
    // *found tells apart two meanings of DUNNO: no entry at all, or an entry that says DUNNO.
    // Callers try further keys only in the first case.
    return CHAT_CHECK_DUNNO;
}

int check_access(ChatState* state, const char* table, const char* key, int flags, int* found,
                 const char* reply_name, const char* reply_class, const char* def_acl) {
    // Here the key is also the text shown in diagnostics.
    return check_access_datum(state, table, key, flags, found, key, reply_name, reply_class,
                              def_acl);
}

static int check_domain_access_datum(ChatState* state, const char* table, const char* domain,
                                     int flags, int* found, const char* datum,
                                     const char* reply_name, const char* reply_class,
                                     const char* def_acl) {
    // Looks up the name and then its parents, the most specific first: "a.b.c" is tried as
    // "a.b.c", ".b.c" and ".c". The parent keys carry a leading dot. The first entry found ends
    // the search, even if its result is DUNNO. An empty domain makes no lookup.
    if (msg_verbose) msg_info("%s: %s", "check_domain_access", domain);
    const LowerKey lower(domain);
    const char* low = lower.text();
    DICT* dict = dict_handle(table);
    if (dict == nullptr) msg_panic("%s: dictionary not found: %s", "check_domain_access", table);
    int status = CHAT_CHECK_DUNNO;
    *found = 0;
    for (const char* key = low; *key != 0;) {
        if (flags == 0 || (dict->flags & flags) != 0) {
            char* value = checked_lookup(dict, table, key);
            if (value != nullptr) {
                *found = 1;
                status = table_result(state, table, value, datum, reply_name, reply_class, def_acl);
                break;
            }
        }
        // A numeric address has no parent domains.
        if (key == low && valid_hostaddr(low, 0)) break;
        // The search starts one character further on because a parent key begins with a dot;
        // starting at key itself would find that same dot again and loop without end.
        const char* next = strchr(key + 1, '.');
        if (next == nullptr) break;
        key = next;
        // The caller's flags apply to the full name only. From here on, only tables flagged
        // DICT_FLAG_FIXED are asked for the parents.
        flags = DICT_FLAG_FIXED;
    }
    return status;
}

int check_domain_access(ChatState* state, const char* table, const char* domain, int flags,
                        int* found, const char* reply_name, const char* reply_class,
                        const char* def_acl) {
    return check_domain_access_datum(state, table, domain, flags, found, domain, reply_name,
                                     reply_class, def_acl);
}

// The client address, then (fixed-key tables only) its leading octets, then "*".
static int check_addr_access(ChatState* state, const char* table, const char* address,
                             const char* reply_name, const char* reply_class, const char* def_acl) {
    if (msg_verbose) msg_info("%s: %s", "check_addr_access", address);
    DICT* dict = registered_table("check_addr_access", table);
    // The copy is shortened in place at its last dot. For a.b.c.d a fixed-key table is asked for
    // a.b.c.d, a.b.c, a.b and a. An address without dots is tried only whole.
    char* key = mystrdup(address);
    char* value = nullptr;
    for (;;) {
        if ((value = checked_lookup(dict, table, key)) != nullptr) break;
        if ((dict->flags & DICT_FLAG_FIXED) == 0) break;
        char* dot = strrchr(key, '.');
        if (dot == nullptr) break;
        *dot = 0;
    }
    myfree(key);
    // The catch-all entry is tried for tables of either kind, but only after the address itself
    // has given nothing.
    if (value == nullptr) value = checked_lookup(dict, table, "*");
    if (value == nullptr) return CHAT_CHECK_DUNNO;
    return table_result(state, table, value, address, reply_name, reply_class, def_acl);
}

static int check_namadr_access(ChatState* state, const char* table, const char* reply_name,
                               const char* reply_class, const char* def_acl) {
    const char* name = nz(state->name);
    const char* addr = nz(state->addr);
    if (msg_verbose) msg_info("%s: name %s addr %s", "check_namadr_access", name, addr);
    int found = 0;
    int status =
        check_domain_access(state, table, name, 0, &found, reply_name, reply_class, def_acl);
    // An entry for the name settles the matter even if it says DUNNO, so such an entry keeps the
    // address from being looked up.
    if (status != CHAT_CHECK_DUNNO || found) return status;
    return check_addr_access(state, table, addr, reply_name, reply_class, def_acl);
}

static int check_command_access(ChatState* state, const char* table, const char* reply_name,
                                const char* def_acl) {
    // Set before the command is read, so the early return for an empty command also counts as
    // depending on the request and is not recorded as a client-only result.
    looked.request = true;
    const char* command = state->getRequestCommand();
    if (msg_verbose) msg_info("%s: %s", "check_command_access", nz(command));
    // OK rather than DUNNO: without a command the enclosing list stops here and permits.
    if (command == nullptr || *command == 0) return CHAT_CHECK_OK;
    int found = 0;
    int status = check_access_datum(state, table, command, 0, &found, command, reply_name,
                                    "Command", def_acl);
    // The catch-all is used only if the command has no entry of its own; an entry that says DUNNO
    // keeps "*" from applying.
    if (!found)
        status = check_access_datum(state, table, "*", 0, &found, command, reply_name, "Command",
                                    def_acl);
    return status;
}

static int check_mail_access(ChatState* state, const char* table, const char* reply_name,
                             const char* def_acl) {
    // Both flags are needed: request keeps run_list from recording the element as client-only, and
    // mail keeps entry_point from remembering the outcome under the command alone.
    looked.request = true;
    looked.mail = true;
    const char* address = state->getMailAddress();
    if (address == nullptr || *address == 0) return CHAT_CHECK_DUNNO;
    if (msg_verbose) msg_info("%s: %s", "check_mail_access", address);
    // The last at sign separates the domain, since a quoted local part may contain one too.
    const char* at = strrchr(address, '@');
    const char* domain = at ? at + 1 : nullptr;
    if (domain == nullptr) msg_info("%s: no @domain in address: %s", "check_mail_access", address);
    char* bare = nullptr;
    if (var_rcpt_delim != nullptr && *var_rcpt_delim != 0)
        bare = strip_addr(address, nullptr, (unsigned char)var_rcpt_delim[0]);

    const char* rclass = "Mail";
    int found = 0;
    int status;
// Leaves through the done label, not by a return, because bare has to be freed on every way out.
// An entry that was found ends the search even with DUNNO.
#define MAIL_TRY(call)                                      \
    do {                                                    \
        status = (call);                                    \
        if (status != CHAT_CHECK_DUNNO || found) goto done; \
    } while (0)

    MAIL_TRY(
        check_access_datum(state, table, address, 0, &found, address, reply_name, rclass, def_acl));
    if (bare)
        MAIL_TRY(check_access_datum(state, table, bare, DICT_FLAG_FIXED, &found, address,
                                    reply_name, rclass, def_acl));
    // Without a domain the search ends here, so the keys below, "*" included, are not tried.
    if (domain == nullptr) {
        status = CHAT_CHECK_DUNNO;
        goto done;
    }
    MAIL_TRY(check_domain_access_datum(state, table, domain, DICT_FLAG_FIXED, &found, address,
                                       reply_name, rclass, def_acl));
    {
        // The local part with its at sign.
        char* local = mystrndup(address, (int)(at - address) + 1);
        // The datum stays the full address, so a diagnostic names what the client sent and not the
        // derived key.
        status = check_access_datum(state, table, local, DICT_FLAG_FIXED, &found, address,
                                    reply_name, rclass, def_acl);
        myfree(local);
        if (status != CHAT_CHECK_DUNNO || found) goto done;
    }
    if (bare) {
        const char* bare_at = strrchr(bare, '@');
        char* local = bare_at ? mystrndup(bare, (int)(bare_at - bare) + 1) : mystrdup(bare);
        status = check_access_datum(state, table, local, DICT_FLAG_FIXED, &found, address,
                                    reply_name, rclass, def_acl);
        myfree(local);
        if (status != CHAT_CHECK_DUNNO || found) goto done;
    }
    status = check_access_datum(state, table, "*", 0, &found, address, reply_name, rclass, def_acl);
#undef MAIL_TRY
done:
    if (bare) myfree(bare);
    return status;
}

int is_map_command(ChatState*, const char* name, const char* map_command, char*** cpp) {
    // On success *cpp is moved to the table argument: the caller reads the table from *cpp, and
    // its loop then carries on behind it. The result is 0 both for a different name and for a bad
    // argument.
    if (!same_name(name, map_command)) return 0;
    char* next = (*cpp)[1];
    if (next == nullptr || strchr(next, ':') == nullptr) {
        msg_warn("restriction %s: bad argument \"%s\": need maptype:mapname", map_command,
                 next ? next : name);
        // A bad argument is stepped over so that it is not taken for a restriction. If the list
        // ends here, the position stays, as moving on would let the caller's loop run past the
        // terminating null.
        if (next != nullptr) *cpp += 1;
        return 0;
    }
    *cpp += 1;
    return 1;
}

// Applies the map restriction acl with the given table.
static int check_map(ChatState* state, const char* acl, const char* table, const char* reply_name,
                     const char* reply_class, const char* def_acl) {
    if (same_name(acl, CHECK_CLIENT_ACL))
        return check_namadr_access(state, table, reply_name, reply_class, def_acl);
    if (same_name(acl, CHECK_COMMAND_ACL))
        return check_command_access(state, table, reply_name, def_acl);
    if (same_name(acl, CHECK_MAIL_ACL)) return check_mail_access(state, table, reply_name, def_acl);
    // The acl name is chosen by calling code and not by the configuration, so an unknown one is a
    // program error.
    msg_panic("check_map: unknown map restriction: %s", acl);
}

static int check_class(ChatState* state, const char* name, ARGV* list, const char* reply_name,
                       const char* reply_class, const char* def_acl) {
    // Catches loops through map values as well: a table entry may name a class, which leads back
    // here through check_table_result and generic_checks.
    for (int i = 0; i < active_class_count; i++)
        if (strcmp(active_classes[i], name) == 0)
            msg_fatal("restriction class `%s' names itself, directly or through other classes",
                      name);
    // Besides limiting recursion, this keeps the next store inside active_classes.
    if (active_class_count >= CHAT_CHECK_MAX_NESTING)
        msg_fatal("restriction class `%s': classes nested deeper than %d", name,
                  CHAT_CHECK_MAX_NESTING);
    // Only the pointer is stored. The name belongs to the list being evaluated, which outlives
    // this call.
    active_classes[active_class_count++] = name;
    int status = generic_checks(state, list, reply_name, reply_class, def_acl);
    active_class_count--;
    return status;
}

// Evaluates the list from element `from` on. With a memo, the elements
// that looked at the client alone and said nothing are recorded in it, as
// far as they lead the list: where to go on, and the status before that.
static int run_list(ChatState* state, ARGV* restrictions, int from, const char* reply_name,
                    const char* reply_class, const char* def_acl, ChatCheckMemo* memo, int at) {
    int status = CHAT_CHECK_DUNNO;
    if (msg_verbose) msg_info(">>> START %s RESTRICTIONS <<<", reply_class);
    if (memo) {
        // Start with nothing recorded: if the first element already depends on the request, later
        // checks begin again at from.
        memo->resume[at] = from;
        memo->status[at] = CHAT_CHECK_DUNNO;
    }
    for (char** cpp = restrictions->argv + from; *cpp != nullptr; cpp++) {
        // Compared with msg_count after the element, to leave out of the memo any element that
        // logged something; its message would otherwise appear for the first check only.
        const unsigned long said = msg_count;
        const Looked before = looked;
        // Cleared so that the flags describe this element alone. What earlier elements and outer
        // evaluations looked at waits in before and is merged back below, also on the early
        // return.
        looked = Looked();
        const char* name = *cpp;
        if (msg_verbose) msg_info("%s: name=%s", "generic_checks", name);
        ARGV* list;
        if (strchr(name, ':') != nullptr) {
            // A bare table name stands for the default map restriction of the calling check, so it
            // cannot be evaluated without one.
            if (def_acl == nullptr) {
                msg_warn("specify one of (%s, %s, %s) before %s restriction \"%s\"",
                         CHECK_CLIENT_ACL, CHECK_COMMAND_ACL, CHECK_MAIL_ACL, reply_class, name);
                looked |= before;
                return status;
            }
            status = check_map(state, def_acl, name, reply_name, reply_class, def_acl);
        } else if (same_name(name, PERMIT)) {
            status = CHAT_CHECK_OK;
            if (cpp[1] != nullptr)
                msg_warn("restriction `%s' after `%s' is ignored", cpp[1], PERMIT);
        } else if (same_name(name, DEFER)) {
            // Accepted, but the status scheme has no temporary refusal: go on.
        } else if (same_name(name, REJECT)) {
            status = CHAT_CHECK_REJECT;
            if (cpp[1] != nullptr && msg_verbose)
                msg_warn("restriction `%s' after `%s' is ignored", cpp[1], REJECT);
        } else if (same_name(name, REJECT_UNKNOWN_CLIENT)) {
            if (msg_verbose)
                msg_info("%s: %s %s", REJECT_UNKNOWN_CLIENT, nz(state->name), nz(state->addr));
            // A null name is read as empty and therefore does not count as unknown.
            if (strcasecmp(nz(state->name), "unknown") == 0) status = CHAT_CHECK_REJECT;
        } else if (same_name(name, PERMIT_MYNETWORKS)) {
            if (msg_verbose)
                msg_info("%s: %s %s", PERMIT_MYNETWORKS, nz(state->name), nz(state->addr));
            if (_mynetworks != nullptr &&
                match_list_match(_mynetworks, nz(state->name), nz(state->addr)))
                status = CHAT_CHECK_OK;
        } else if (is_map_command(state, name, CHECK_CLIENT_ACL, &cpp)) {
            // is_map_command has moved cpp, so *cpp is now the table while name still holds the
            // restriction for the log line below.
            status = check_namadr_access(state, *cpp, reply_name, reply_class, def_acl);
        } else if (is_map_command(state, name, CHECK_COMMAND_ACL, &cpp)) {
            status = check_command_access(state, *cpp, reply_name, def_acl);
        } else if (is_map_command(state, name, CHECK_MAIL_ACL, &cpp)) {
            status = check_mail_access(state, *cpp, reply_name, def_acl);
        } else if ((list = (ARGV*)htable_find(_rest_classes, name)) != nullptr) {
            // Classes are looked up after the built-in names, so a class cannot redefine one of
            // those.
            status = check_class(state, name, list, reply_name, reply_class, def_acl);
        } else {
            // The status stays DUNNO, so evaluation goes on with the next element.
            msg_warn("unknown restriction: \"%s\"", name);
        }
        if (msg_verbose) msg_info("%s: name=%s status=%d", "generic_checks", name, status);
        const Looked element = looked;
        looked = before;
        looked |= element;
        if (memo) {
            if (!element.request && !element.changing_table && msg_count == said) {
                // cpp may stand on a table argument by now, so the position lies behind the whole
                // element: "check_client_access hash:t" at the head of a list gives 2, not 1.
                memo->resume[at] = static_cast<int>(cpp - restrictions->argv) + 1;
                memo->status[at] = status;
            } else {
                // Recording ends for good at the first element that must be repeated. With
                // "permit_mynetworks, check_command_access hash:c, permit_mynetworks" and a client
                // outside the networks, resume stays 1, so the command check runs each time.
                memo = nullptr;
            }
        }
        if (status != CHAT_CHECK_DUNNO) return status;
    }
    if (msg_verbose) msg_info(">>> END %s RESTRICTIONS <<<", reply_class);
    return CHAT_CHECK_DUNNO;
}

int generic_checks(ChatState* state, ARGV* restrictions, const char* reply_name,
                   const char* reply_class, const char* def_acl) {
    // Without a memo, a nested list cannot overwrite the positions recorded for the top-level
    // list.
    return run_list(state, restrictions, 0, reply_name, reply_class, def_acl, nullptr, 0);
}

// The text after the first word of value (blanks and tabs skipped).
static const char* value_text(const char* value, size_t* word_len) {
    // "FILTER  a:b" gives a word length of 6 and the text "a:b". A value of one word gives an
    // empty text, never null.
    size_t n = strcspn(value, " \t");
    *word_len = n;
    const char* text = value + n;
    while (*text == ' ' || *text == '\t') text++;
    return text;
}

static int word_is(const char* value, size_t len, const char* keyword) {
    // The lengths are compared first, so "REJECTED" is not taken for "REJECT".
    return strlen(keyword) == len && strncasecmp(value, keyword, len) == 0;
}

int check_table_result(ChatState* state, const char* table, const char* value, const char* datum,
                       const char* reply_name, const char* reply_class, const char* def_acl) {
    if (msg_verbose) msg_info("%s: %s %s %s", "check_table_result", table, value, datum);
    // Turns a map value into a status, trying keywords first, then numbers, and last a list of
    // restrictions. The order matters: action and reply texts may contain colons or words that the
    // later steps would read differently.
    size_t len;
    const char* text = value_text(value, &len);

    if (word_is(value, len, "DUNNO")) return CHAT_CHECK_DUNNO;
    if (word_is(value, len, "REJECT")) return CHAT_CHECK_REJECT;
    // Like several actions below, this is recognised but decides nothing, so the caller's list
    // goes on.
    if (word_is(value, len, "WARN")) return CHAT_CHECK_DUNNO;
    if (word_is(value, len, "FILTER")) {
        if (*text == 0)
            msg_warn("access map %s entry \"%s\" has FILTER entry without value", table, datum);
        else if (strchr(text, ':') == nullptr)
            msg_warn("access map %s entry \"%s\" requires transport:destination", table, datum);
        return CHAT_CHECK_DUNNO;
    }
    if (word_is(value, len, "HOLD")) return CHAT_CHECK_DUNNO;
    // Unlike the other actions without effect here, this one ends the evaluation with OK.
    if (word_is(value, len, "DISCARD")) return CHAT_CHECK_OK;
    if (word_is(value, len, "REDIRECT")) {
        if (strchr(text, '@') == nullptr)
            msg_warn("access map %s entry \"%s\" requires user@domain target", table, datum);
        return CHAT_CHECK_DUNNO;
    }
    if (word_is(value, len, "defer_if_permit") || word_is(value, len, "defer_if_reject"))
        return CHAT_CHECK_DUNNO;
    if (word_is(value, len, "PREPEND")) {
        if (*text == 0) msg_warn("access map %s entry \"%s\" requires header: text", table, datum);
        return CHAT_CHECK_DUNNO;
    }
    // A value of digits only permits, while three digits followed by text refuse: "554" gives OK,
    // "554 go away" gives REJECT. The first digit makes no difference.
    if (alldig(value)) return CHAT_CHECK_OK;
    if (len == 3 && isdigit((unsigned char)value[0]) && isdigit((unsigned char)value[1]) &&
        isdigit((unsigned char)value[2]) && *text != 0)
        return CHAT_CHECK_REJECT;
    if (word_is(value, len, "OK") || word_is(value, len, "RELAY")) return CHAT_CHECK_OK;
    if (strchr(value, ':') != nullptr) {
        msg_warn("access map %s has entry with lookup table: %s", table, value);
        msg_warn("do not specify lookup tables inside access maps");
        msg_warn("define a restriction class and specify its name instead.");
        // Tables are opened while lists are parsed, not during a check, so a table named here
        // cannot be used and the client is refused.
        return CHAT_CHECK_REJECT;
    }
    // Anything else is a restriction list of its own, such as "permit_mynetworks, reject", and is
    // evaluated with the same default map restriction.
    ARGV* list = argv_split(value, CHECK_SEPARATORS);
    int status;
    if (list->argc == 0) {
        msg_warn("access map %s entry %s has empty value", table, value);
        status = CHAT_CHECK_OK;
    } else {
        status = generic_checks(state, list, reply_name, reply_class, def_acl);
    }
    // Freed only after the evaluation, since active_classes may point at words of this list
    // meanwhile.
    argv_free(list);
    return status;
}

char* split_addr(char* localpart, int delimiter) {
    // A leading delimiter is part of the name, as splitting there would leave an empty local part.
    if (delimiter == 0 || *localpart == delimiter) return nullptr;
    return split_at(localpart, delimiter);
}

char* strip_addr(const char* full, char** extension, int delimiter) {
    if (extension) *extension = nullptr;
    if (delimiter == 0 || strchr(full, delimiter) == nullptr) return nullptr;
    char* copy = mystrdup(full);
    // The domain is cut off first, so a delimiter that occurs only in the domain does not count as
    // an extension.
    char* domain = split_at_right(copy, '@');
    char* ext = split_addr(copy, delimiter);
    char* result = nullptr;
    if (ext != nullptr) {
        char delim[2] = {(char)delimiter, 0};
        if (extension) *extension = concatenate(delim, ext, (char*)0);
        result = domain ? concatenate(copy, "@", domain, (char*)0) : mystrdup(copy);
    }
    myfree(copy);
    return result;
}

// The client's identity and the lists stay the same for a connection, so
// what the leading client-only elements decided holds for its later checks
// (ChatCheckMemo). In verbose mode every element is evaluated, as each
// logs its work.
static int entry_point(ChatState& state, int at, const char* reply_name, const char* reply_class,
                       const char* def_acl) {
    if (_client_restrctions == nullptr || _client_restrctions->argc == 0) return 0;
    ChatCheckMemo& memo = state.checkMemo;
    if (memo.generation != check_generation) {
        memo = ChatCheckMemo();
        memo.generation = check_generation;
        // -1 marks a kind of check that has not run yet. Each kind keeps its own position, because
        // a bare table name means a different map restriction in each.
        for (int& r : memo.resume) r = -1;
    }
    // A command checked before on this connection, whose evaluation looked at
    // nothing but the client, the command and tables that answer the same
    // every time, and said nothing, has the same outcome again.
    const char* command = nullptr;
    size_t command_len = 0;
    if (at == CHAT_CHECK_AT_COMMAND && !msg_verbose) {
        command = state.getRequestCommand();
        command_len = command ? strlen(command) : 0;
        // A command that does not fit a slot with its terminator is evaluated every time. Cutting
        // it short could give it the outcome of another command.
        if (command_len >= sizeof(memo.commands[0].text)) command = nullptr;
        if (command)
            for (const ChatCheckMemo::Command& seen : memo.commands)
                if (seen.used && memcmp(seen.text, command, command_len + 1) == 0)
                    return seen.refuse ? -1 : 0;
    }
    // The flags are global, so those left by an earlier check have to go before the test below.
    looked = Looked();
    const unsigned long said = msg_count;
    int status;
    if (msg_verbose) {
        status = generic_checks(&state, _client_restrctions, reply_name, reply_class, def_acl);
    } else if (memo.resume[at] < 0) {
        status =
            run_list(&state, _client_restrctions, 0, reply_name, reply_class, def_acl, &memo, at);
    } else if (memo.status[at] != CHAT_CHECK_DUNNO) {
        // The leading elements already reached a decision that rests on the client alone, so the
        // rest of the list cannot matter.
        status = memo.status[at];
    } else {
        // The skipped elements looked at neither the request nor a changing table, so the flags
        // gathered from here on are still complete for the test below. The null memo leaves the
        // recorded position as it is.
        status = run_list(&state, _client_restrctions, memo.resume[at], reply_name, reply_class,
                          def_acl, nullptr, at);
    }
    // The outcome is kept only if another run with the same command would have to repeat it
    // without logging anything.
    if (command && !looked.mail && !looked.changing_table && msg_count == said) {
        ChatCheckMemo::Command& slot = memo.commands[memo.nextCommand];
        // The slots are used in turn, so a new command replaces the oldest one.
        memo.nextCommand = (memo.nextCommand + 1) % CHAT_CHECK_MEMO_COMMANDS;
        // The terminator is stored too, so the comparison above matches whole commands and not
        // prefixes.
        memcpy(slot.text, command, command_len + 1);
        slot.refuse = status == CHAT_CHECK_REJECT;
        slot.used = true;
    }
    // OK and DUNNO both accept: a list that ends without a decision lets the client through.
    return status == CHAT_CHECK_REJECT ? -1 : 0;
}

int chat_check_client(ChatState& state) {
    // Evaluates the same list as the other two entry points; what differs is the restriction that
    // a bare table name stands for.
    return entry_point(state, CHAT_CHECK_AT_CLIENT, nz(state.namaddr), "Client host",
                       CHECK_CLIENT_ACL);
}

int chat_check_command(ChatState& state) {
    return entry_point(state, CHAT_CHECK_AT_COMMAND, nz(state.namaddr), "Command",
                       CHECK_COMMAND_ACL);
}

int chat_check_mail(ChatState& state, const char* address) {
    // An empty address is accepted without evaluating the list, so not even a plain reject applies
    // to it.
    if (address == nullptr || *address == 0) return 0;
    // The address passed here is only the reply name. Table lookups read it from the state through
    // getMailAddress, so the state must already hold it.
    return entry_point(state, CHAT_CHECK_AT_MAIL, address, "Mail", CHECK_MAIL_ACL);
}

}  // namespace vorn
