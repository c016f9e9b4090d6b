/*
 * ngx_http_xasp_module: relays an HTTP request to an XAS service as XASP
 * packets (one code letter, a 24-bit big-endian length, the payload) and
 * turns the packets of its answer back into the HTTP response. Everything
 * else (pools, balancing, failover, timeouts, buffering) is nginx's upstream
 * machinery; this file only translates between the two wire formats.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#define NGX_HTTP_XASP_MAX_PAYLOAD 0xffffff

/* At most this much of the body of a HEAD answer is read past its head to
 * reach the Z that lets the connection be pooled. */
#define NGX_HTTP_XASP_HEAD_SKIP_MAX 65536

/* The state of one exchange as seen from the response side. */
typedef enum {
    ngx_http_xasp_st_status = 0, /* before S: only A may come */
    ngx_http_xasp_st_headers,    /* after S: H/V pairs up to G */
    ngx_http_xasp_st_body,       /* after G: D, F and A up to Z */
    ngx_http_xasp_st_done        /* Z seen: nothing more may come */
} ngx_http_xasp_state_e;

/* The whole configuration is nginx's own upstream record, so the directives below can write
   straight into its fields by offset. upstream.upstream stays NULL until xasp_pass names a service
   or the merge takes over the parent's. */
typedef struct {
    ngx_http_upstream_conf_t upstream;
} ngx_http_xasp_loc_conf_t;

typedef struct {
    ngx_http_xasp_state_e state;

    /* Head phase: the name of an H packet that still waits for its V,
     * with its lower-case form and that form's hash. */
    ngx_str_t header_name;
    u_char *header_lowcase;
    ngx_uint_t header_hash;
    /* Set by an H packet and cleared by the V after it. header_name has meaning only while this is
       set, which is why a retry clears the flag and leaves the string alone. */
    unsigned name_pending : 1;

    /* Body phase: a packet header may be split over two reads. */
    u_char hdr[4];
    /* Count of valid bytes in hdr. It is 0 between packets and 1 to 3 when a read ended inside a
       packet header; on reaching 4 the header is decoded and the count returns to 0. */
    size_t hdr_len;
    size_t data_rest; /* D payload bytes still to come */

    off_t content_length; /* last value the service announced, or -1 */
    off_t received;       /* D payload bytes seen */

    /* Streamed request bodies: the head packets go out unframed, each
     * body buffer behind its own D header, and Z once the body is done. */
    ngx_buf_t *head;
    unsigned end_sent : 1;
    unsigned framed : 1;  /* request_bufs hold the whole request, framed */
    unsigned spoiled : 1; /* the connection cannot carry another exchange */
    unsigned quiet : 1;   /* the client has its whole body: its leaving no
                           * longer aborts the exchange */
    unsigned skipping : 1; /* the body of a HEAD answer, read only to reach
                            * its Z: nothing is logged, nothing kept */
    ngx_chain_t *free;
    /* Packet headers of a streamed body that still wait to be written. Once written they move to
       free, so a long upload reuses a few 4-byte buffers and does not allocate one for each body
       buffer. */
    ngx_chain_t *busy;
} ngx_http_xasp_ctx_t;

/* Working data for one raw pipe buffer. It lives on the stack of ngx_http_xasp_pipe_filter and
   lets the emit callback chain the shadows it creates, so it must not be kept after that call. */
typedef struct {
    ngx_event_pipe_t *pipe;
    ngx_buf_t *raw;
    /* The newest shadow made from this raw buffer, or NULL while there is none. After parsing,
       NULL tells the filter that no payload refers to the raw buffer. */
    ngx_buf_t *last;
    /* Address of the shadow pointer to fill next: first the one in the raw buffer, then the one in
       each new shadow. */
    ngx_buf_t **prev;
} ngx_http_xasp_pipe_emit_t;

/* How the body parser hands over its findings. With flush 0, [pos, last) is a piece of D payload;
   with flush 1 both pointers are NULL and an F packet was seen. A result other than NGX_OK stops
   the parse with an error. */
typedef ngx_int_t (*ngx_http_xasp_emit_pt)(void *data, u_char *pos, u_char *last, ngx_uint_t flush);

static ngx_int_t ngx_http_xasp_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_xasp_create_request(ngx_http_request_t *r);
static ngx_int_t ngx_http_xasp_reinit_request(ngx_http_request_t *r);
static ngx_int_t ngx_http_xasp_process_header(ngx_http_request_t *r);
static ngx_int_t ngx_http_xasp_input_filter_init(void *data);
static ngx_int_t ngx_http_xasp_non_buffered_filter(void *data, ssize_t bytes);
static ngx_int_t ngx_http_xasp_pipe_filter(ngx_event_pipe_t *p, ngx_buf_t *buf);
static ngx_int_t ngx_http_xasp_body_output_filter(void *data, ngx_chain_t *in);
static void ngx_http_xasp_check_complete(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx);
static void ngx_http_xasp_abort_request(ngx_http_request_t *r);
static void ngx_http_xasp_finalize_request(ngx_http_request_t *r, ngx_int_t rc);

static void *ngx_http_xasp_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_xasp_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static char *ngx_http_xasp_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

/* Words accepted by xasp_next_upstream; several may be given and their bits are joined. The word
   "off" gets its overriding effect later, in ngx_http_xasp_merge_loc_conf. */
static ngx_conf_bitmask_t ngx_http_xasp_next_upstream_masks[] = {
    {ngx_string("error"), NGX_HTTP_UPSTREAM_FT_ERROR},
    {ngx_string("timeout"), NGX_HTTP_UPSTREAM_FT_TIMEOUT},
    {ngx_string("invalid_header"), NGX_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {ngx_string("non_idempotent"), NGX_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {ngx_string("http_500"), NGX_HTTP_UPSTREAM_FT_HTTP_500},
    {ngx_string("http_502"), NGX_HTTP_UPSTREAM_FT_HTTP_502},
    {ngx_string("http_503"), NGX_HTTP_UPSTREAM_FT_HTTP_503},
    {ngx_string("http_504"), NGX_HTTP_UPSTREAM_FT_HTTP_504},
    {ngx_string("http_403"), NGX_HTTP_UPSTREAM_FT_HTTP_403},
    {ngx_string("http_404"), NGX_HTTP_UPSTREAM_FT_HTTP_404},
    {ngx_string("http_429"), NGX_HTTP_UPSTREAM_FT_HTTP_429},
    {ngx_string("off"), NGX_HTTP_UPSTREAM_FT_OFF},
    {ngx_null_string, 0}};

/* Default directory for responses that overflow the memory buffers. The levels 1 and 2 spread the
   files over subdirectories named after the last digits of the file number: number 0000123457
   lands in 7/45/. */
static ngx_path_init_t ngx_http_xasp_temp_path = {ngx_string("xasp_temp"), {1, 2, 0}};

/* Response headers nginx sets itself or acts on; not shown to clients. */
static ngx_str_t ngx_http_xasp_hide_headers[] = {ngx_string("Date"),
                                                 ngx_string("Server"),
                                                 ngx_string("X-Pad"),
                                                 ngx_string("X-Accel-Expires"),
                                                 ngx_string("X-Accel-Redirect"),
                                                 ngx_string("X-Accel-Limit-Rate"),
                                                 ngx_string("X-Accel-Buffering"),
                                                 ngx_string("X-Accel-Charset"),
                                                 ngx_null_string};

/* Apart from xasp_pass, each directive stores its value with a stock nginx setter at an offset in
   the location's upstream record. Those setters rely on the unset markers from
   ngx_http_xasp_create_loc_conf, and the merge fills in what was not configured. A new directive
   therefore needs its field marked unset there and merged there too. */
static ngx_command_t ngx_http_xasp_commands[] = {

    {ngx_string("xasp_pass"), NGX_HTTP_LOC_CONF | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1,
     ngx_http_xasp_pass, NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("xasp_connect_timeout"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.connect_timeout), NULL},

    {ngx_string("xasp_send_timeout"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.send_timeout), NULL},

    {ngx_string("xasp_read_timeout"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.read_timeout), NULL},

    {ngx_string("xasp_next_upstream"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_1MORE,
     ngx_conf_set_bitmask_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.next_upstream),
     &ngx_http_xasp_next_upstream_masks},

    {ngx_string("xasp_next_upstream_tries"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_num_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.next_upstream_tries), NULL},

    {ngx_string("xasp_next_upstream_timeout"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.next_upstream_timeout), NULL},

    {ngx_string("xasp_buffering"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.buffering), NULL},

    {ngx_string("xasp_request_buffering"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.request_buffering), NULL},

    {ngx_string("xasp_buffer_size"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.buffer_size), NULL},

    {ngx_string("xasp_buffers"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE2,
     ngx_conf_set_bufs_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.bufs), NULL},

    {ngx_string("xasp_busy_buffers_size"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.busy_buffers_size_conf), NULL},

    {ngx_string("xasp_max_temp_file_size"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.max_temp_file_size_conf), NULL},

    {ngx_string("xasp_temp_path"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1234,
     ngx_conf_set_path_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.temp_path), NULL},

    {ngx_string("xasp_pass_request_headers"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.pass_request_headers), NULL},

    {ngx_string("xasp_hide_header"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_array_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.hide_headers), NULL},

    {ngx_string("xasp_pass_header"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_array_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.pass_headers), NULL},

    {ngx_string("xasp_intercept_errors"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.intercept_errors), NULL},

    {ngx_string("xasp_ignore_client_abort"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET,
     offsetof(ngx_http_xasp_loc_conf_t, upstream.ignore_client_abort), NULL},

    ngx_null_command};

/* Configuration exists per location only. Values written at the main or server level are held in
   the location records of those levels and flow down through the merge function. */
static ngx_http_module_t ngx_http_xasp_module_ctx = {NULL, /* preconfiguration */
                                                     NULL, /* postconfiguration */
                                                     NULL, /* create main configuration */
                                                     NULL, /* init main configuration */
                                                     NULL, /* create server configuration */
                                                     NULL, /* merge server configuration */
                                                     ngx_http_xasp_create_loc_conf,
                                                     ngx_http_xasp_merge_loc_conf};

/* Besides registering the module, this object's address is used as the tag of the module's buffers
   and as the key for the request context and configuration. */
ngx_module_t ngx_http_xasp_module = {NGX_MODULE_V1,
                                     &ngx_http_xasp_module_ctx,
                                     ngx_http_xasp_commands,
                                     NGX_HTTP_MODULE,
                                     NULL, /* init master */
                                     NULL, /* init module */
                                     NULL, /* init process */
                                     NULL, /* init thread */
                                     NULL, /* exit thread */
                                     NULL, /* exit process */
                                     NULL, /* exit master */
                                     NGX_MODULE_V1_PADDING};

/* Writes the four header bytes and returns the place right after them, where the payload goes. A
   length of 300 (0x12c) becomes the bytes 0, 1, 44. The caller provides room for four bytes and a
   length of at most NGX_HTTP_XASP_MAX_PAYLOAD; 0x1000000 would come out as 0. */
static u_char *ngx_http_xasp_put_header(u_char *p, u_char code, size_t len) {
    *p++ = code;
    *p++ = (u_char)(len >> 16);
    *p++ = (u_char)(len >> 8);
    *p++ = (u_char)len;
    return p;
}

/* Writes a whole packet, 4 + len bytes, and returns its end. There is no bounds check, so the
   buffer must have been sized for this packet beforehand, as ngx_http_xasp_create_request does in
   its first pass. */
static u_char *ngx_http_xasp_put(u_char *p, u_char code, u_char *data, size_t len) {
    p = ngx_http_xasp_put_header(p, code, len);
    return ngx_cpymem(p, data, len);
}

/* A port in decimal (what "%ui" prints, without the formatter's cost). */
static u_char *ngx_http_xasp_decimal(u_char *p, in_port_t port) {
    u_char digits[5], *d;

    d = digits + sizeof(digits);
    do {
        *--d = (u_char)('0' + port % 10);
        port /= 10;
    } while (port);
    return ngx_cpymem(p, d, digits + sizeof(digits) - d);
}

/* Content handler of a location with xasp_pass. It creates the upstream object, installs the
   callbacks and starts reading the client's body; nginx then drives the exchange: create_request,
   process_header until the head is complete, one of the two body filters, and finalize_request. */
static ngx_int_t ngx_http_xasp_handler(ngx_http_request_t *r) {
    ngx_int_t rc;
    ngx_http_upstream_t *u;
    ngx_http_xasp_ctx_t *ctx;
    ngx_http_xasp_loc_conf_t *xlcf;

    if (ngx_http_upstream_create(r) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* Zeroed memory matters: it makes the state ngx_http_xasp_st_status and leaves the flags,
       counters and buffer chains empty. */
    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_xasp_ctx_t));
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    /* -1 stands for "no length announced". Zero would be a real length and would make the first D
       byte an error. */
    ctx->content_length = -1;
    ngx_http_set_ctx(r, ctx, ngx_http_xasp_module);

    xlcf = ngx_http_get_module_loc_conf(r, ngx_http_xasp_module);

    u = r->upstream;
    ngx_str_set(&u->schema, "xasp://");
    /* Marks buffers as this module's own, so that nginx's chain bookkeeping can tell them from
       foreign ones and put them back on the free lists. ngx_http_xasp_emit_out_buf sets the same
       tag. */
    u->output.tag = (ngx_buf_tag_t)&ngx_http_xasp_module;
    u->conf = &xlcf->upstream;

    u->create_request = ngx_http_xasp_create_request;
    u->reinit_request = ngx_http_xasp_reinit_request;
    u->process_header = ngx_http_xasp_process_header;
    u->abort_request = ngx_http_xasp_abort_request;
    u->finalize_request = ngx_http_xasp_finalize_request;
    r->state = 0;

    /* Selects which of the two body paths below is used: the pipe with ngx_http_xasp_pipe_filter
       when on, the direct path with ngx_http_xasp_non_buffered_filter when off. Both are set up
       regardless. */
    u->buffering = xlcf->upstream.buffering;

    u->pipe = ngx_pcalloc(r->pool, sizeof(ngx_event_pipe_t));
    if (u->pipe == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    u->pipe->input_filter = ngx_http_xasp_pipe_filter;
    /* nginx calls input_filter_init with this pointer in buffered mode and with
       u->input_filter_ctx otherwise. Both hold the request, so one init function can serve the two
       modes. */
    u->pipe->input_ctx = r;

    u->input_filter_init = ngx_http_xasp_input_filter_init;
    u->input_filter = ngx_http_xasp_non_buffered_filter;
    u->input_filter_ctx = r;

    /* The body is framed into packets, so a chunked body can be streamed
     * as well as one of known length. */
    if (!xlcf->upstream.request_buffering) {
        /* Must be set before the body is read, since the reader decides by it whether to collect
           the body first. The reader may clear it again, so later code tests the flag and not the
           configuration. */
        r->request_body_no_buffering = 1;
        u->output.output_filter = ngx_http_xasp_body_output_filter;
        u->output.filter_ctx = r;
    }

    /* ngx_http_upstream_init runs as the continuation, at once or from a later event: after the
       whole body is in, or when streaming, as soon as the upstream exchange can begin. */
    rc = ngx_http_read_client_request_body(r, ngx_http_upstream_init);

    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    /* The request is now in the hands of the upstream code, which finishes it; NGX_DONE tells
       nginx not to finalize it here. */
    return NGX_DONE;
}

/* The path as the client sent it, without the query; after an internal
 * redirect, the current (decoded) URI escaped again. */
static ngx_int_t ngx_http_xasp_request_path(ngx_http_request_t *r, ngx_str_t *path) {
    u_char *q;
    uintptr_t escape;

    /* The raw URI belongs to the main request and is valid only until the URI is changed
       internally; a subrequest has a URI of its own. For "/a%20b?x=1" the result is "/a%20b". The
       string is not copied: path points into the request's memory with a shortened length, and the
       query travels apart in the 'e' packet. */
    if (r->valid_unparsed_uri && r == r->main) {
        *path = r->unparsed_uri;
        q = ngx_strlchr(path->data, path->data + path->len, '?');
        if (q) {
            path->len = q - path->data;
        }
        return NGX_OK;
    }

    /* With a NULL destination ngx_escape_uri returns how many bytes need escaping. Each grows from
       one byte to three, hence the factor 2: "/a b" has 4 bytes and one to escape, so 4 + 2 = 6
       bytes hold "/a%20b". */
    escape = 2 * ngx_escape_uri(NULL, r->uri.data, r->uri.len, NGX_ESCAPE_URI);
    if (escape == 0) {
        *path = r->uri;
        return NGX_OK;
    }
    path->len = r->uri.len + escape;
    path->data = ngx_pnalloc(r->pool, path->len);
    if (path->data == NULL) {
        return NGX_ERROR;
    }
    ngx_escape_uri(path->data, r->uri.data, r->uri.len, NGX_ESCAPE_URI);
    return NGX_OK;
}

/* Headers sent as their own packets (p, q) or made meaningless by the
 * packet framing of the body. */
static ngx_uint_t ngx_http_xasp_skip_request_header(ngx_table_elt_t *h) {
    /* The length test comes first, so the comparison never runs past the key and a longer name
       with the same beginning does not match. Both header loops in ngx_http_xasp_create_request
       ask this function; they must skip the same headers or the computed buffer size is wrong. */
    return (h->key.len == sizeof("Content-Length") - 1 &&
            ngx_strncasecmp(h->key.data, (u_char *)"Content-Length", h->key.len) == 0) ||
           (h->key.len == sizeof("Content-Type") - 1 &&
            ngx_strncasecmp(h->key.data, (u_char *)"Content-Type", h->key.len) == 0) ||
           (h->key.len == sizeof("Transfer-Encoding") - 1 &&
            ngx_strncasecmp(h->key.data, (u_char *)"Transfer-Encoding", h->key.len) == 0);
}

/* Appends D packets for one body buffer to *ll; a buffer larger than one
 * packet is cut into slices (each its own ngx_buf_t over the same data). */
static ngx_int_t ngx_http_xasp_frame_body_buf(ngx_http_request_t *r, ngx_buf_t *src,
                                              ngx_chain_t ***ll) {
    /* On success *ll points at the next field of the last link added, so calls for successive
       buffers build one chain. That field is not set here: the caller must append another link or
       end the list, as ngx_http_xasp_create_request does with its Z buffer. */
    off_t size, n, offset;
    ngx_buf_t *hb, *b;
    ngx_chain_t *cl;

    /* An empty buffer gives size 0, the loop does not run and no D packet is made for it. */
    size = ngx_buf_size(src);
    for (offset = 0; offset < size; offset += n) {
        /* A body buffer of 20000000 bytes becomes two packets, one of 16777215 bytes and one of
           3222785. */
        n = ngx_min(size - offset, NGX_HTTP_XASP_MAX_PAYLOAD);

        hb = ngx_create_temp_buf(r->pool, 4);
        b = ngx_calloc_buf(r->pool);
        if (hb == NULL || b == NULL) {
            return NGX_ERROR;
        }
        hb->last = ngx_http_xasp_put_header(hb->last, 'D', (size_t)n);

        /* The body may sit in memory or in the temporary file nginx spooled it to. In either case
           the slice refers to the original bytes and nothing is copied, so src's data must outlive
           the request chain. */
        if (ngx_buf_in_memory(src)) {
            b->memory = 1;
            b->pos = src->pos + offset;
            b->last = b->pos + n;
            /* When nginx retries a request on another server it rewinds pos to start. Each slice
               therefore needs its own beginning as start; with the start of the whole buffer, a
               retry would resend bytes of earlier slices. */
            b->start = b->pos;
            b->end = b->last;
        } else {
            b->in_file = 1;
            b->file = src->file;
            b->file_pos = src->file_pos + offset;
            b->file_last = b->file_pos + n;
        }

        cl = ngx_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NGX_ERROR;
        }
        cl->buf = hb;
        **ll = cl;
        *ll = &cl->next;

        cl = ngx_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NGX_ERROR;
        }
        cl->buf = b;
        **ll = cl;
        *ll = &cl->next;
    }
    return NGX_OK;
}

static ngx_int_t ngx_http_xasp_create_request(ngx_http_request_t *r) {
    size_t len, n;
    off_t body;
    u_char port_text[NGX_INT_T_LEN], length_text[NGX_OFF_T_LEN];
    u_char *port_end, *length_end;
    ngx_str_t path, host;
    ngx_buf_t *b, *zb;
    ngx_uint_t i, has_body, known_length;
    in_port_t port;
    ngx_chain_t *cl, **ll;
    ngx_list_part_t *part;
    ngx_table_elt_t *h;
    ngx_http_upstream_t *u;
    ngx_http_xasp_ctx_t *ctx;
    ngx_http_core_srv_conf_t *cscf;
    ngx_http_xasp_loc_conf_t *xlcf;

    u = r->upstream;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);
    xlcf = ngx_http_get_module_loc_conf(r, ngx_http_xasp_module);

    if (ngx_http_xasp_request_path(r, &path) != NGX_OK) {
        return NGX_ERROR;
    }

    host = r->headers_in.server;
    if (host.len == 0) {
        cscf = ngx_http_get_module_srv_conf(r, ngx_http_core_module);
        host = cscf->server_name;
    }

    port_end = port_text;
    if (ngx_connection_local_sockaddr(r->connection, NULL, 0) == NGX_OK) {
        port = ngx_inet_get_port(r->connection->local_sockaddr);
        if (port) {
            port_end = ngx_http_xasp_decimal(port_text, port);
        }
    }

    /* What the service learns of the body: its length when nginx has read
     * it whole, the client's Content-Length while it is streamed. */
    body = 0;
    has_body = 0;
    known_length = 0;
    if (r->request_body_no_buffering) {
        if (r->headers_in.content_length_n >= 0) {
            body = r->headers_in.content_length_n;
            known_length = 1;
        }
        has_body = r->headers_in.chunked || body > 0;
        /* nginx counts a chunked body in content_length_n as it parses. */
        known_length = known_length && !r->headers_in.chunked;
    } else {
        if (r->request_body) {
            for (cl = r->request_body->bufs; cl; cl = cl->next) {
                body += ngx_buf_size(cl->buf);
            }
        }
        known_length = r->headers_in.content_length_n >= 0 || r->headers_in.chunked || body > 0;
        has_body = body > 0;
    }
    length_end = length_text;
    if (known_length) {
        length_end = ngx_sprintf(length_text, "%O", body);
    }

    /* Sizes first: one buffer holds every packet of the head. */
    len = 4 + r->method_name.len + 4 + path.len;
    if (r->args.len) {
        len += 4 + r->args.len;
    }
    if (r->http_protocol.len) {
        len += 4 + r->http_protocol.len;
    }
    len += 4 + host.len;
    if (port_end > port_text) {
        len += 4 + (port_end - port_text);
    }
    len += 2 * (4 + r->connection->addr_text.len);
    if (r->headers_in.user.len) {
        len += 4 + r->headers_in.user.len;
    }
#if (NGX_HTTP_SSL)
    if (r->connection->ssl) {
        len += 4 + sizeof("on") - 1;
    }
#endif

    if (xlcf->upstream.pass_request_headers) {
        part = &r->headers_in.headers.part;
        h = part->elts;
        for (i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }
                part = part->next;
                h = part->elts;
                i = 0;
            }
            if (ngx_http_xasp_skip_request_header(&h[i])) {
                continue;
            }
            if (h[i].key.len > NGX_HTTP_XASP_MAX_PAYLOAD ||
                h[i].value.len > NGX_HTTP_XASP_MAX_PAYLOAD) {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                              "xasp: request header too long for a packet");
                return NGX_ERROR;
            }
            len += 8 + h[i].key.len + h[i].value.len;
        }
    }

    if (length_end > length_text) {
        len += 4 + (length_end - length_text);
    }
    if (r->headers_in.content_type) {
        len += 4 + r->headers_in.content_type->value.len;
    }

    /* nginx's header buffers keep these far below a packet's limit; a
     * configuration with huge buffers gets an error, not a wrapped length. */
    n = ngx_max(ngx_max(path.len, r->args.len), ngx_max(host.len, r->headers_in.user.len));
    if (r->headers_in.content_type) {
        n = ngx_max(n, r->headers_in.content_type->value.len);
    }
    if (n > NGX_HTTP_XASP_MAX_PAYLOAD) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "xasp: request line too long for a packet");
        return NGX_ERROR;
    }

    b = ngx_create_temp_buf(r->pool, len + 4);
    if (b == NULL) {
        return NGX_ERROR;
    }

    b->last = ngx_http_xasp_put(b->last, 'd', r->method_name.data, r->method_name.len);
    b->last = ngx_http_xasp_put(b->last, 'o', path.data, path.len);
    if (r->args.len) {
        b->last = ngx_http_xasp_put(b->last, 'e', r->args.data, r->args.len);
    }
    if (r->http_protocol.len) {
        b->last = ngx_http_xasp_put(b->last, 'c', r->http_protocol.data, r->http_protocol.len);
    }
    b->last = ngx_http_xasp_put(b->last, 'f', host.data, host.len);
    if (port_end > port_text) {
        b->last = ngx_http_xasp_put(b->last, 'g', port_text, port_end - port_text);
    }
    /* nginx does not resolve client names: the host is the address. */
    b->last = ngx_http_xasp_put(b->last, 'h', r->connection->addr_text.data,
                                r->connection->addr_text.len);
    b->last = ngx_http_xasp_put(b->last, 'i', r->connection->addr_text.data,
                                r->connection->addr_text.len);
    /* Set only once an authentication module has taken the user name
     * apart; the client's bare Authorization header is not a login. */
    if (r->headers_in.user.len) {
        b->last = ngx_http_xasp_put(b->last, 'm', r->headers_in.user.data, r->headers_in.user.len);
    }
#if (NGX_HTTP_SSL)
    if (r->connection->ssl) {
        b->last = ngx_http_xasp_put(b->last, 'r', (u_char *)"on", 2);
    }
#endif

    if (xlcf->upstream.pass_request_headers) {
        part = &r->headers_in.headers.part;
        h = part->elts;
        for (i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }
                part = part->next;
                h = part->elts;
                i = 0;
            }
            if (ngx_http_xasp_skip_request_header(&h[i])) {
                continue;
            }
            b->last = ngx_http_xasp_put(b->last, 'H', h[i].key.data, h[i].key.len);
            b->last = ngx_http_xasp_put(b->last, 'V', h[i].value.data, h[i].value.len);
        }
    }

    if (length_end > length_text) {
        b->last = ngx_http_xasp_put(b->last, 'p', length_text, length_end - length_text);
    }
    if (r->headers_in.content_type) {
        b->last = ngx_http_xasp_put(b->last, 'q', r->headers_in.content_type->value.data,
                                    r->headers_in.content_type->value.len);
    }

    cl = ngx_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return NGX_ERROR;
    }
    cl->buf = b;
    cl->next = NULL;
    u->request_bufs = cl;
    ll = &cl->next;
    ctx->head = b;
    ctx->end_sent = 0;
    /* nginx reads a body that came whole with the request head into
     * memory even when streaming was asked for. */
    ctx->framed = !r->request_body_no_buffering;

    if (r->request_body_no_buffering) {
        /* The body follows through ngx_http_xasp_body_output_filter;
         * without one the request ends here. */
        if (!has_body) {
            b->last = ngx_http_xasp_put_header(b->last, 'Z', 0);
            ctx->end_sent = 1;
        }
        return NGX_OK;
    }

    if (r->request_body) {
        for (cl = r->request_body->bufs; cl; cl = cl->next) {
            if (ngx_http_xasp_frame_body_buf(r, cl->buf, &ll) != NGX_OK) {
                return NGX_ERROR;
            }
        }
    }

    if (ll == &u->request_bufs->next) {
        /* No body packets: Z ends the head's own buffer (one write piece). */
        b->last = ngx_http_xasp_put_header(b->last, 'Z', 0);
        b->last_buf = 1;
        ctx->end_sent = 1;
        return NGX_OK;
    }

    /* Z in a buffer of its own: the body slices come between. */
    zb = ngx_create_temp_buf(r->pool, 4);
    cl = ngx_alloc_chain_link(r->pool);
    if (zb == NULL || cl == NULL) {
        return NGX_ERROR;
    }
    zb->last = ngx_http_xasp_put_header(zb->last, 'Z', 0);
    zb->last_buf = 1;
    cl->buf = zb;
    cl->next = NULL;
    *ll = cl;
    ctx->end_sent = 1;

    return NGX_OK;
}

static ngx_int_t ngx_http_xasp_reinit_request(ngx_http_request_t *r) {
    ngx_http_xasp_ctx_t *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);
    if (ctx == NULL) {
        return NGX_OK;
    }

    ctx->state = ngx_http_xasp_st_status;
    ctx->name_pending = 0;
    ctx->hdr_len = 0;
    ctx->data_rest = 0;
    ctx->content_length = -1;
    ctx->received = 0;
    ctx->spoiled = 0;
    ctx->quiet = 0;
    ctx->skipping = 0;

    r->state = 0;
    return NGX_OK;
}

/* A body buffer of the streamed request: frame it, send, recycle the
 * packet headers once they are written. */
static ngx_int_t ngx_http_xasp_body_output_filter(void *data, ngx_chain_t *in) {
    off_t size;
    ngx_int_t rc;
    ngx_buf_t *b, *hb;
    ngx_chain_t *out, *cl, *tl, **ll;
    ngx_http_request_t *r;
    ngx_http_xasp_ctx_t *ctx;

    r = data;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);

    /* The chain already holds D headers and Z, so it goes to the socket writer unchanged. Framing
       it again would put packets inside packets. */
    if (ctx->framed) {
        return ngx_chain_writer(&r->upstream->writer, in);
    }

    out = NULL;
    ll = &out;

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        /* The buffer gets a new chain link because the links in `in` belong to the caller. This is
           also done for the other buffers below; only the links are new, the data is shared. */
        if (b == ctx->head) {
            tl = ngx_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return NGX_ERROR;
            }
            tl->buf = b;
            *ll = tl;
            ll = &tl->next;
            continue;
        }

        size = ngx_buf_size(b);
        if (size > 0 && !ctx->end_sent) {
            /* Unlike ngx_http_xasp_frame_body_buf, this path makes exactly one D packet per buffer
               and does no slicing. It counts on streamed body pieces being in memory and below the
               packet limit, and stops the request if one is not. */
            if (size > NGX_HTTP_XASP_MAX_PAYLOAD || !ngx_buf_in_memory(b)) {
                ngx_log_error(NGX_LOG_ALERT, r->connection->log, 0,
                              "xasp: unexpected request body buffer");
                return NGX_ERROR;
            }

            /* Takes a header buffer that has been written out, or a new zeroed one if none is
               free. A new one has no storage yet, which the test for a NULL start detects; a
               recycled one keeps its four bytes and is refilled. */
            tl = ngx_chain_get_free_buf(r->pool, &ctx->free);
            if (tl == NULL) {
                return NGX_ERROR;
            }
            hb = tl->buf;
            if (hb->start == NULL) {
                hb->start = ngx_palloc(r->pool, 4);
                if (hb->start == NULL) {
                    return NGX_ERROR;
                }
                hb->end = hb->start + 4;
            }
            /* A recycled buffer still has pos at its end from the last write, so it must be
               rewound before use. */
            hb->pos = hb->start;
            hb->last = ngx_http_xasp_put_header(hb->start, 'D', (size_t)size);
            hb->temporary = 1;
            /* The tag is what later separates these headers from the client's body buffers.
               ngx_chain_update_chains puts only buffers with this tag on the free list; a body
               buffer must not get there, as it would be overwritten with a packet header. */
            hb->tag = (ngx_buf_tag_t)&ngx_http_xasp_module;
            *ll = tl;
            ll = &tl->next;

            tl = ngx_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return NGX_ERROR;
            }
            tl->buf = b;
            *ll = tl;
            ll = &tl->next;
        }

        /* The last buffer may carry data as well, and then its D packet was added just above and Z
           follows. An empty last buffer produces Z alone. */
        if (b->last_buf && !ctx->end_sent) {
            tl = ngx_chain_get_free_buf(r->pool, &ctx->free);
            if (tl == NULL) {
                return NGX_ERROR;
            }
            hb = tl->buf;
            if (hb->start == NULL) {
                hb->start = ngx_palloc(r->pool, 4);
                if (hb->start == NULL) {
                    return NGX_ERROR;
                }
                hb->end = hb->start + 4;
            }
            hb->pos = hb->start;
            hb->last = ngx_http_xasp_put_header(hb->start, 'Z', 0);
            hb->temporary = 1;
            hb->tag = (ngx_buf_tag_t)&ngx_http_xasp_module;
            *ll = tl;
            ll = &tl->next;
            ctx->end_sent = 1;
        }
    }
    *ll = NULL;

    /* Adds the new links to those still unsent and writes as much as the socket takes. With an
       empty `out` it simply goes on with what is left from earlier calls. */
    rc = ngx_chain_writer(&r->upstream->writer, out);

    /* Done whatever the writer returned: after NGX_AGAIN the unsent headers must be held in busy,
       and the ones already written can be reused by the next call. */
    ngx_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (ngx_buf_tag_t)&ngx_http_xasp_module);

    return rc;
}

/* Common exit for protocol errors in the response head. NGX_HTTP_UPSTREAM_INVALID_HEADER lets
   nginx try another server if xasp_next_upstream includes invalid_header, and otherwise ends in a
   502. Errors in the body cannot use it, since the client already has the head by then. */
static ngx_int_t ngx_http_xasp_malformed(ngx_http_request_t *r, const char *what) {
    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "upstream sent a malformed packet: %s", what);
    return NGX_HTTP_UPSTREAM_INVALID_HEADER;
}

/* Parses the payload of the S packet. For "HTTP/1.1 404 Not Found" the first blank is at offset 8,
   the digits begin at 9, and status_n becomes 404 with "404 Not Found" as the status line. The
   payload has no terminating zero, so each access is bounded by end. */
static ngx_int_t ngx_http_xasp_status(ngx_http_request_t *r, u_char *p, size_t len) {
    u_char *end, *digits, *line;
    ngx_uint_t status;
    ngx_http_upstream_t *u;

    u = r->upstream;
    end = p + len;

    /* "HTTP/1.1 200 OK": a version, a blank, three digits, the phrase. */
    if (len < sizeof("HTTP/1.0 200") - 1 || ngx_strncmp(p, "HTTP/", sizeof("HTTP/") - 1) != 0) {
        return ngx_http_xasp_malformed(r, "status line");
    }
    digits = ngx_strlchr(p, end, ' ');
    /* Counted from the blank itself: it and three digits make four bytes, so the digit tests below
       stay inside the payload. */
    if (digits == NULL || end - digits < 4) {
        return ngx_http_xasp_malformed(r, "status line");
    }
    digits++;
    /* The first digit must be 1 to 5, which rules out 600 and above. What follows the third digit
       must be a blank or the end, so "2000" is refused rather than read as 200. */
    if (digits[0] < '1' || digits[0] > '5' || digits[1] < '0' || digits[1] > '9' ||
        digits[2] < '0' || digits[2] > '9' || (end - digits > 3 && digits[3] != ' ')) {
        return ngx_http_xasp_malformed(r, "status line");
    }
    status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    /* An informational status cannot end an exchange. */
    if (status < 200) {
        return ngx_http_xasp_malformed(r, "informational status");
    }

    u->headers_in.status_n = status;
    /* The value for nginx's upstream status variable and logs is filled in only if nothing has
       been recorded for this try yet. */
    if (u->state && u->state->status == 0) {
        u->state->status = status;
    }

    /* More than four bytes means there is a phrase after "200 ". A bare "200" or "200 " leaves
       status_line empty, and nginx supplies its standard phrase. The text is copied because the
       read buffer is reused. */
    if (end - digits > 4) {
        line = ngx_pnalloc(r->pool, end - digits);
        if (line == NULL) {
            return NGX_ERROR;
        }
        ngx_memcpy(line, digits, end - digits);
        u->headers_in.status_line.data = line;
        u->headers_in.status_line.len = end - digits;
    }
    return NGX_OK;
}

/* Header name characters (tokens) mapped to their lower case; 0 for
 * everything else, so one look-up both checks and folds a character. */
static const u_char ngx_http_xasp_token[256] = {
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,  33,   0,  35,  36,  37,  38,  39,   0,   0,  42,  43,   0,  45,  46,   0,
     48,  49,  50,  51,  52,  53,  54,  55,  56,  57,   0,   0,   0,   0,   0,   0,
      0,  97,  98,  99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122,   0,   0,   0,  94,  95,
     96,  97,  98,  99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122,   0, 124,   0, 126,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};

/* Takes the name of an H packet: checks it is a token, keeps it and its
 * lower-case form in one allocation and hashes that form as nginx does. */
static ngx_int_t ngx_http_xasp_header_name(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx,
                                           u_char *p, size_t len) {
    size_t i;
    u_char c, *lowcase;
    ngx_uint_t hash;

    if (len == 0) {
        return ngx_http_xasp_malformed(r, "header name");
    }
    ctx->header_name.data = ngx_pnalloc(r->pool, 2 * len);
    if (ctx->header_name.data == NULL) {
        return NGX_ERROR;
    }
    lowcase = ctx->header_name.data + len;
    hash = 0;
    for (i = 0; i < len; i++) {
        c = ngx_http_xasp_token[p[i]];
        if (c == 0) {
            return ngx_http_xasp_malformed(r, "header name");
        }
        lowcase[i] = c;
        hash = ngx_hash(hash, c);
    }
    ngx_memcpy(ctx->header_name.data, p, len);
    ctx->header_name.len = len;
    ctx->header_lowcase = lowcase;
    ctx->header_hash = hash;
    return NGX_OK;
}

#define NGX_HTTP_XASP_ONES ((uint64_t)0x0101010101010101ULL)
#define NGX_HTTP_XASP_HIGHS ((uint64_t)0x8080808080808080ULL)
/* Nonzero when one of the eight bytes of w is zero. */
#define ngx_http_xasp_has_zero(w) (((w) - NGX_HTTP_XASP_ONES) & ~(w) & NGX_HTTP_XASP_HIGHS)

/* Whether none of the eight bytes at p is CR, LF or NUL. */
static ngx_inline ngx_uint_t ngx_http_xasp_clean_word(u_char *p) {
    uint64_t w;

    ngx_memcpy(&w, p, 8);
    return !(ngx_http_xasp_has_zero(w) || ngx_http_xasp_has_zero(w ^ (NGX_HTTP_XASP_ONES * '\r')) ||
             ngx_http_xasp_has_zero(w ^ (NGX_HTTP_XASP_ONES * '\n')));
}

/* No CR, LF or NUL in a value: eight bytes at a time, the last word
 * overlapping the one before it; short values byte by byte. */
static ngx_uint_t ngx_http_xasp_valid_value(u_char *p, size_t len) {
    size_t i;

    if (len < 8) {
        for (i = 0; i < len; i++) {
            if (p[i] <= '\r' && (p[i] == '\r' || p[i] == '\n' || p[i] == '\0')) {
                return 0;
            }
        }
        return 1;
    }
    for (i = 0; i + 8 < len; i += 8) {
        if (!ngx_http_xasp_clean_word(p + i)) {
            return 0;
        }
    }
    return ngx_http_xasp_clean_word(p + len - 8);
}

/* Whether the lower-case name of the pending header is the given one. */
#define ngx_http_xasp_name_is(ctx, lc)                                                             \
    ((ctx)->header_name.len == sizeof(lc) - 1 &&                                                \
     ngx_memcmp((ctx)->header_lowcase, lc, sizeof(lc) - 1) == 0)

static ngx_int_t ngx_http_xasp_header(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx, u_char *p,
                                      size_t len) {
    ngx_str_t *name;
    ngx_table_elt_t *h;
    ngx_http_upstream_t *u;
    ngx_http_upstream_header_t *hh;
    ngx_http_upstream_main_conf_t *umcf;

    u = r->upstream;
    name = &ctx->header_name;

    if (!ngx_http_xasp_valid_value(p, len)) {
        return ngx_http_xasp_malformed(r, "header value");
    }

    /* The body is framed by packets; its length is the last one announced
     * (the service repeats it after any value a servlet set). */
    if (ngx_http_xasp_name_is(ctx, "content-length")) {
        ctx->content_length = ngx_atoof(p, len);
        if (ctx->content_length == NGX_ERROR) {
            return ngx_http_xasp_malformed(r, "Content-Length");
        }
        return NGX_OK;
    }

    /* Hop-by-hop headers describe the service's own connection. */
    if (ngx_http_xasp_name_is(ctx, "transfer-encoding") || ngx_http_xasp_name_is(ctx, "connection") ||
        ngx_http_xasp_name_is(ctx, "keep-alive")) {
        return NGX_OK;
    }

    h = ngx_list_push(&u->headers_in.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    h->key = *name;
    h->lowcase_key = ctx->header_lowcase;
    h->hash = ctx->header_hash;
    h->value.data = ngx_pnalloc(r->pool, len + 1);
    if (h->value.data == NULL) {
        return NGX_ERROR;
    }
    ngx_memcpy(h->value.data, p, len);
    h->value.data[len] = '\0';
    h->value.len = len;

    umcf = ngx_http_get_module_main_conf(r, ngx_http_upstream_module);
    hh = ngx_hash_find(&umcf->headers_in_hash, h->hash, h->lowcase_key, h->key.len);
    if (hh && hh->handler(r, h, hh->offset) != NGX_OK) {
        return NGX_ERROR;
    }
    return NGX_OK;
}

static ngx_int_t ngx_http_xasp_parse_body(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx,
                                          u_char *p, u_char *end, ngx_http_xasp_emit_pt emit,
                                          void *data);

static ngx_int_t ngx_http_xasp_emit_nothing(void *data, u_char *pos, u_char *last,
                                            ngx_uint_t flush) {
    return NGX_OK;
}

/* nginx ends a HEAD exchange as soon as the head is sent and never reads
 * the body the service still sends, so the connection could not be pooled.
 * What has already arrived of that body is read and dropped here, without
 * waiting for more: a clean Z makes the connection reusable; anything still
 * on its way (or anything odd) costs the connection as before. */
static void ngx_http_xasp_skip_head_body(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx) {
    size_t total;
    ssize_t n;
    ngx_int_t rc;
    ngx_buf_t *b;
    ngx_connection_t *c;
    ngx_http_upstream_t *u;

    u = r->upstream;
    b = &u->buffer;
    c = u->peer.connection;
    ctx->skipping = 1;
    total = 0;

    for (;;) {
        rc = ngx_http_xasp_parse_body(r, ctx, b->pos, b->last, ngx_http_xasp_emit_nothing, NULL);
        total += b->last - b->pos;
        /* The head's payloads were copied out: the buffer is free. */
        b->pos = b->start;
        b->last = b->start;
        if (rc != NGX_OK || ctx->spoiled || ctx->state == ngx_http_xasp_st_done) {
            break;
        }
        if (c == NULL || total >= NGX_HTTP_XASP_HEAD_SKIP_MAX) {
            break;
        }
        n = c->recv(c, b->start, b->end - b->start);
        if (n <= 0) {
            break;
        }
        b->last += n;
        if (u->state) {
            u->state->bytes_received += n;
        }
    }

    if (rc == NGX_OK && !ctx->spoiled && ctx->state == ngx_http_xasp_st_done) {
        u->keepalive = 1;
    } else {
        ctx->spoiled = 1;
    }
}

/* The response head: A*, S, (H V)*, G — or a lone Z when the servlet wrote
 * nothing. Payloads are copied out of u->buffer, so consumed packets can be
 * moved out of the way and only one packet needs to fit the buffer. */
static ngx_int_t ngx_http_xasp_process_header(ngx_http_request_t *r) {
    u_char *p, code;
    size_t len, rest;
    ngx_int_t rc;
    ngx_buf_t *b;
    ngx_http_upstream_t *u;
    ngx_http_xasp_ctx_t *ctx;

    u = r->upstream;
    b = &u->buffer;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);
    if (ctx == NULL) {
        return NGX_ERROR;
    }

    for (;;) {
        p = b->pos;
        if (b->last - p < 4) {
            break;
        }
        code = p[0];
        len = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3];

        if (code == 'A' || code == 'G' || code == 'Z') {
            if (len != 0) {
                return ngx_http_xasp_malformed(r, "payload on an empty packet");
            }
        } else if (code == 'S' || code == 'H' || code == 'V') {
            if ((size_t)(b->last - p - 4) < len) {
                break;
            }
        } else {
            return ngx_http_xasp_malformed(r, "unexpected code in the head");
        }
        p += 4;

        if (code == 'A') {
            /* Acknowledged body chunk: the body goes out without pacing. */
            b->pos = p;
            continue;
        }

        if (ctx->state == ngx_http_xasp_st_status) {
            if (code == 'Z') {
                /* No output at all: an empty 200, and the connection is
                 * still clean. */
                b->pos = p;
                u->headers_in.status_n = NGX_HTTP_OK;
                if (u->state && u->state->status == 0) {
                    u->state->status = NGX_HTTP_OK;
                }
                u->headers_in.content_length_n = 0;
                ctx->state = ngx_http_xasp_st_done;
                u->keepalive = 1;
                return NGX_OK;
            }
            if (code != 'S') {
                return ngx_http_xasp_malformed(r, "no status first");
            }
            rc = ngx_http_xasp_status(r, p, len);
            if (rc != NGX_OK) {
                return rc;
            }
            b->pos = p + len;
            ctx->state = ngx_http_xasp_st_headers;
            continue;
        }

        /* ngx_http_xasp_st_headers */
        if (code == 'H') {
            if (ctx->name_pending) {
                return ngx_http_xasp_malformed(r, "header name without value");
            }
            rc = ngx_http_xasp_header_name(r, ctx, p, len);
            if (rc != NGX_OK) {
                return rc;
            }
            ctx->name_pending = 1;
            b->pos = p + len;
            continue;
        }
        if (code == 'V') {
            if (!ctx->name_pending) {
                return ngx_http_xasp_malformed(r, "value without header name");
            }
            rc = ngx_http_xasp_header(r, ctx, p, len);
            if (rc != NGX_OK) {
                return rc;
            }
            ctx->name_pending = 0;
            b->pos = p + len;
            continue;
        }
        if (code == 'G' && !ctx->name_pending) {
            b->pos = p;
            u->headers_in.content_length_n = ctx->content_length;
            ctx->state = ngx_http_xasp_st_body;
            if (r->method == NGX_HTTP_HEAD) {
                ngx_http_xasp_skip_head_body(r, ctx);
            }
            return NGX_OK;
        }
        return ngx_http_xasp_malformed(r, "unexpected code in the head");
    }

    /* Incomplete packet: keep only its bytes, at the front. */
    rest = b->last - b->pos;
    if (b->pos != b->start) {
        ngx_memmove(b->start, b->pos, rest);
        b->pos = b->start;
        b->last = b->start + rest;
    }
    return NGX_AGAIN;
}

/* Walks the body packets in [p, end): hands D payloads to emit, swallows
 * A, notes F and Z. Returns NGX_ERROR on anything else. */
static ngx_int_t ngx_http_xasp_parse_body(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx,
                                          u_char *p, u_char *end, ngx_http_xasp_emit_pt emit,
                                          void *data) {
    size_t n, len;
    u_char code;

    while (p < end) {
        if (ctx->state == ngx_http_xasp_st_done) {
            /* The response itself is whole; the connection is not. */
            if (!ctx->skipping) {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                              "upstream sent data after the end of the response");
            }
            ctx->spoiled = 1;
            return NGX_OK;
        }

        if (ctx->data_rest) {
            n = ngx_min(ctx->data_rest, (size_t)(end - p));
            if (ctx->content_length >= 0 && ctx->received + (off_t)n > ctx->content_length) {
                if (!ctx->skipping) {
                    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                                  "upstream sent more data than its "
                                  "\"Content-Length\" header");
                }
                return NGX_ERROR;
            }
            if (emit(data, p, p + n, 0) != NGX_OK) {
                return NGX_ERROR;
            }
            p += n;
            ctx->data_rest -= n;
            ctx->received += n;
            continue;
        }

        if (ctx->hdr_len == 0 && end - p >= 4) {
            /* The usual case: the whole packet header is at hand. */
            code = p[0];
            len = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3];
            p += 4;
        } else {
            while (ctx->hdr_len < 4 && p < end) {
                ctx->hdr[ctx->hdr_len++] = *p++;
            }
            if (ctx->hdr_len < 4) {
                break;
            }
            ctx->hdr_len = 0;
            code = ctx->hdr[0];
            len = ((size_t)ctx->hdr[1] << 16) | ((size_t)ctx->hdr[2] << 8) | ctx->hdr[3];
        }

        if (code == 'D') {
            ctx->data_rest = len;
            continue;
        }
        if (len != 0 || (code != 'A' && code != 'F' && code != 'Z')) {
            if (!ctx->skipping) {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                              "upstream sent a malformed packet in the body "
                              "(code 0x%02xi, length %uz)",
                              (ngx_int_t)code, len);
            }
            return NGX_ERROR;
        }
        if (code == 'F') {
            if (emit(data, NULL, NULL, 1) != NGX_OK) {
                return NGX_ERROR;
            }
            continue;
        }
        if (code == 'Z') {
            /* A service may leave out the body of a HEAD answer. */
            if (ctx->content_length >= 0 && ctx->received != ctx->content_length &&
                !(ctx->skipping && ctx->received == 0)) {
                if (!ctx->skipping) {
                    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                                  "upstream ended the response %O bytes short "
                                  "of its \"Content-Length\" header",
                                  ctx->content_length - ctx->received);
                }
                return NGX_ERROR;
            }
            ctx->state = ngx_http_xasp_st_done;
        }
        /* 'A': an acknowledgement of the body the service drained. */
    }
    return NGX_OK;
}

/* Called once the response head has been handled and before the body is read. It gives nginx its
   first idea of how much is still to come; the filters set the length to 0 when Z has been parsed. */
static ngx_int_t ngx_http_xasp_input_filter_init(void *data) {
    ngx_http_request_t *r = data;
    ngx_http_upstream_t *u;
    ngx_http_xasp_ctx_t *ctx;
    ngx_uint_t done;

    u = r->upstream;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);
    done = ctx->state == ngx_http_xasp_st_done;

    /* The end is Z, never the close of the connection: a length of 1
     * means "more to come", so an early close is an error, not an end. */
    if (u->buffering) {
        u->pipe->length = done ? 0 : 1;
        if (done) {
            /* Without this the pipe would go on waiting for data that the lone Z has ruled out. */
            u->pipe->upstream_done = 1;
        }
    } else {
        u->length = done ? 0 : 1;
    }
    if (!done) {
        /* Matters for an announced length of 0: received is 0 as well, so the client already has
           its whole answer although Z is still outstanding. */
        ngx_http_xasp_check_complete(r, ctx);
    }
    return NGX_OK;
}

/* Emit callback of the unbuffered path. It appends a buffer that points into u->buffer to the end
   of u->out_bufs, without copying, so the order of the D payloads is kept and u->buffer must stay
   in place until they are sent. */
static ngx_int_t ngx_http_xasp_emit_out_buf(void *data, u_char *pos, u_char *last,
                                            ngx_uint_t flush) {
    ngx_http_request_t *r = data;
    ngx_chain_t *cl, **ll;
    ngx_http_upstream_t *u;

    if (flush) {
        return NGX_OK; /* every buffer of this mode is flushed anyway */
    }
    u = r->upstream;
    /* Walks to the end on each call, since out_bufs may still hold earlier payloads. */
    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) { /* void */
    }
    cl = ngx_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == NULL) {
        return NGX_ERROR;
    }
    *ll = cl;
    cl->buf->flush = 1;
    cl->buf->memory = 1;
    cl->buf->pos = pos;
    cl->buf->last = last;
    /* nginx returns sent buffers to u->free_bufs by this tag, and the next call takes them from
       there. */
    cl->buf->tag = u->output.tag;
    return NGX_OK;
}

/* Once the announced body is all there, only F, A and Z can follow. A client
 * that leaves now (it has its answer) must not cost the service connection:
 * nginx stops watching the client until the exchange's Z is in. A streamed
 * request body is still read from the client through those read events, so
 * the watch ends only once the whole body has gone out (its Z written). */
static void ngx_http_xasp_check_complete(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx) {
    if (!ctx->quiet && ctx->end_sent && ctx->content_length >= 0 &&
        ctx->received == ctx->content_length) {
        ctx->quiet = 1;
        r->read_event_handler = ngx_http_block_reading;
    }
}

/* Allows the connection to be kept once a Z has arrived with nothing after it. This is the
   response side alone; ngx_http_xasp_finalize_request takes the permission back if the request was
   not fully sent. */
static void ngx_http_xasp_body_done(ngx_http_request_t *r, ngx_http_xasp_ctx_t *ctx) {
    if (ctx->state == ngx_http_xasp_st_done && !ctx->spoiled) {
        r->upstream->keepalive = 1;
    }
}

static ngx_int_t ngx_http_xasp_non_buffered_filter(void *data, ssize_t bytes) {
    ngx_http_request_t *r = data;
    u_char *p;
    ngx_buf_t *b;
    ngx_http_upstream_t *u;
    ngx_http_xasp_ctx_t *ctx;

    u = r->upstream;
    b = &u->buffer;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);

    /* nginx has placed the new bytes at b->last without moving it, so the old value marks where
       they begin and the filter itself must advance it. */
    p = b->last;
    b->last += bytes;

    if (ngx_http_xasp_parse_body(r, ctx, p, b->last, ngx_http_xasp_emit_out_buf, r) != NGX_OK) {
        /* After a parse error the position in the packet stream is unknown, so the connection
           cannot serve another request. */
        u->keepalive = 0;
        return NGX_ERROR;
    }
    if (ctx->state == ngx_http_xasp_st_done) {
        /* Replaces the 1 set by ngx_http_xasp_input_filter_init, which tells nginx the response is
           complete and no further read is needed. */
        u->length = 0;
        ngx_http_xasp_body_done(r, ctx);
    } else {
        ngx_http_xasp_check_complete(r, ctx);
    }
    return NGX_OK;
}

/* Each D payload becomes a shadow of the raw pipe buffer it lies in; the
 * last shadow points back at the raw buffer, which is recycled once every
 * shadow has been sent. */
static ngx_int_t ngx_http_xasp_emit_pipe_buf(void *data, u_char *pos, u_char *last,
                                             ngx_uint_t flush) {
    ngx_http_xasp_pipe_emit_t *em = data;
    ngx_buf_t *b;
    ngx_chain_t *cl;
    ngx_event_pipe_t *p;

    p = em->pipe;
    if (flush) {
        /* F applies to the payload before it, so the newest shadow from this raw buffer carries
           the flush. */
        if (em->last) {
            em->last->flush = 1;
        }
        return NGX_OK;
    }

    cl = ngx_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return NGX_ERROR;
    }
    b = cl->buf;
    /* A recycled buffer still holds the flags and shadow pointers of its former use; a stale
       last_shadow would release the wrong raw buffer. */
    ngx_memzero(b, sizeof(ngx_buf_t));
    b->pos = pos;
    b->last = last;
    b->start = em->raw->start;
    b->end = em->raw->end;
    b->tag = p->tag;
    b->temporary = 1;
    /* Tells the pipe that the memory behind this buffer is one of its own and returns to it after
       sending. */
    b->recycled = 1;

    *em->prev = b;
    /* The next shadow will hang on this one. Two D payloads in one read give raw -> first ->
       second, and ngx_http_xasp_pipe_filter then points the second back at raw. */
    em->prev = &b->shadow;
    em->last = b;

    /* last_in is meaningful only while p->in has links; for an empty list the new link becomes its
       head. */
    if (p->in) {
        *p->last_in = cl;
    } else {
        p->in = cl;
    }
    p->last_in = &cl->next;
    return NGX_OK;
}

/* Called by the pipe for each raw buffer it has filled. The parser cuts the buffer into shadows
   queued on p->in, and afterwards the raw buffer has exactly one way back: through its last
   shadow, or directly to the free list. */
static ngx_int_t ngx_http_xasp_pipe_filter(ngx_event_pipe_t *p, ngx_buf_t *buf) {
    ngx_int_t rc;
    ngx_http_request_t *r;
    ngx_http_xasp_ctx_t *ctx;
    ngx_http_xasp_pipe_emit_t em;

    if (buf->pos == buf->last) {
        return NGX_OK;
    }

    r = p->input_ctx;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);

    em.pipe = p;
    em.raw = buf;
    em.last = NULL;
    em.prev = &buf->shadow;

    rc = ngx_http_xasp_parse_body(r, ctx, buf->pos, buf->last, ngx_http_xasp_emit_pipe_buf, &em);

    /* Closes the ring even if parsing failed, because the shadows made before the error are
       already queued in p->in. If there is none, the read held only headers or empty packets, and
       the raw buffer must go back at once or the pipe would lose it. */
    if (em.last) {
        em.last->shadow = buf;
        em.last->last_shadow = 1;
    } else if (ngx_event_pipe_add_free_buf(p, buf) != NGX_OK) {
        return NGX_ERROR;
    }

    /* Looked at only now so that the raw buffer has been accounted for on the error path too. */
    if (rc != NGX_OK) {
        r->upstream->keepalive = 0;
        return NGX_ERROR;
    }
    if (ctx->state == ngx_http_xasp_st_done) {
        /* Both fields are set: upstream_done stops the reading, and a length of 0 shows that the
           end was reached properly. */
        p->upstream_done = 1;
        p->length = 0;
        ngx_http_xasp_body_done(r, ctx);
    } else {
        ngx_http_xasp_check_complete(r, ctx);
    }
    return NGX_OK;
}

/* Nothing has to be released: the module's memory comes from the request's pool and goes with it. */
static void ngx_http_xasp_abort_request(ngx_http_request_t *r) {
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "abort http xasp request");
}

/* A connection goes back to the pool only after a clean Z with the whole
 * request, body included, written. */
static void ngx_http_xasp_finalize_request(ngx_http_request_t *r, ngx_int_t rc) {
    ngx_uint_t sent;
    ngx_http_upstream_t *u;
    ngx_http_xasp_ctx_t *ctx;

    u = r->upstream;
    ctx = ngx_http_get_module_ctx(r, ngx_http_xasp_module);
    if (u == NULL || ctx == NULL) {
        return;
    }
    /* The Z that ends the response can be read before nginx has seen the
     * write of the request's own Z complete: nothing left queued counts as
     * sent. */
    sent = u->request_body_sent || (ctx->end_sent && u->writer.out == NULL &&
                                    u->output.in == NULL && u->output.busy == NULL);
    /* This only withdraws the permission and does not grant it. If the service answers and sends Z
       while a streamed upload is still under way, end_sent is 0, sent is false, and the connection
       is closed rather than reused in the middle of a request. */
    if (ctx->state != ngx_http_xasp_st_done || ctx->spoiled || !sent) {
        u->keepalive = 0;
    }
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "finalize http xasp request: %i", rc);
}

/* Creates a record in which the fields carry nginx's "unset" markers, so that the merge can tell a
   configured 0 or "off" from no setting at all. Fields not listed start as zero or NULL from
   ngx_pcalloc, which is the unset form for bufs, next_upstream, temp_path and upstream. */
static void *ngx_http_xasp_create_loc_conf(ngx_conf_t *cf) {
    ngx_http_xasp_loc_conf_t *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_xasp_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->upstream.store = 0;
    conf->upstream.buffering = NGX_CONF_UNSET;
    conf->upstream.request_buffering = NGX_CONF_UNSET;
    conf->upstream.ignore_client_abort = NGX_CONF_UNSET;
    conf->upstream.next_upstream_tries = NGX_CONF_UNSET_UINT;
    conf->upstream.connect_timeout = NGX_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = NGX_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = NGX_CONF_UNSET_MSEC;
    conf->upstream.next_upstream_timeout = NGX_CONF_UNSET_MSEC;
    /* This and some other fields have no directive of their own. They are marked unset all the
       same, since the merge gives them their defaults. */
    conf->upstream.send_lowat = NGX_CONF_UNSET_SIZE;
    conf->upstream.buffer_size = NGX_CONF_UNSET_SIZE;
    conf->upstream.limit_rate = NGX_CONF_UNSET_SIZE;
    conf->upstream.busy_buffers_size_conf = NGX_CONF_UNSET_SIZE;
    conf->upstream.max_temp_file_size_conf = NGX_CONF_UNSET_SIZE;
    conf->upstream.temp_file_write_size_conf = NGX_CONF_UNSET_SIZE;
    conf->upstream.pass_request_headers = NGX_CONF_UNSET;
    conf->upstream.pass_request_body = NGX_CONF_UNSET;
    conf->upstream.intercept_errors = NGX_CONF_UNSET;
    conf->upstream.hide_headers = NGX_CONF_UNSET_PTR;
    conf->upstream.pass_headers = NGX_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = NGX_CONF_UNSET;
    conf->upstream.local = NGX_CONF_UNSET_PTR;
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.change_buffering = 0;
    /* The service may still drain the request body after its response
     * head: keep sending it. */
    conf->upstream.preserve_output = 1;
    ngx_str_set(&conf->upstream.module, "xasp");

    return conf;
}

/* Settles each value in the order own setting, enclosing block, default, and then checks that the
   buffer sizes fit together. The sizes derived below depend on buffer_size and bufs, so those two
   must be merged first. */
static char *ngx_http_xasp_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child) {
    ngx_http_xasp_loc_conf_t *prev = parent;
    ngx_http_xasp_loc_conf_t *conf = child;
    size_t size;
    ngx_hash_init_t hash;

    ngx_conf_merge_value(conf->upstream.buffering, prev->upstream.buffering, 1);
    ngx_conf_merge_value(conf->upstream.request_buffering, prev->upstream.request_buffering, 1);
    ngx_conf_merge_value(conf->upstream.ignore_client_abort, prev->upstream.ignore_client_abort, 0);
    ngx_conf_merge_ptr_value(conf->upstream.local, prev->upstream.local, NULL);
    ngx_conf_merge_value(conf->upstream.socket_keepalive, prev->upstream.socket_keepalive, 0);
    ngx_conf_merge_uint_value(conf->upstream.next_upstream_tries,
                              prev->upstream.next_upstream_tries, 0);
    ngx_conf_merge_msec_value(conf->upstream.connect_timeout, prev->upstream.connect_timeout,
                              60000);
    ngx_conf_merge_msec_value(conf->upstream.send_timeout, prev->upstream.send_timeout, 60000);
    ngx_conf_merge_msec_value(conf->upstream.read_timeout, prev->upstream.read_timeout, 60000);
    ngx_conf_merge_msec_value(conf->upstream.next_upstream_timeout,
                              prev->upstream.next_upstream_timeout, 0);
    ngx_conf_merge_size_value(conf->upstream.send_lowat, prev->upstream.send_lowat, 0);
    ngx_conf_merge_size_value(conf->upstream.limit_rate, prev->upstream.limit_rate, 0);
    ngx_conf_merge_size_value(conf->upstream.buffer_size, prev->upstream.buffer_size,
                              (size_t)ngx_pagesize);
    ngx_conf_merge_bufs_value(conf->upstream.bufs, prev->upstream.bufs, 8, ngx_pagesize);

    /* One buffer has to stay available for reading while others are being sent, so a single one
       cannot work. */
    if (conf->upstream.bufs.num < 2) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "there must be at least 2 \"xasp_buffers\"");
        return NGX_CONF_ERROR;
    }

    /* The larger of the two buffer kinds is the yardstick for the limits that follow. */
    size = conf->upstream.buffer_size;
    if (size < conf->upstream.bufs.size) {
        size = conf->upstream.bufs.size;
    }

    ngx_conf_merge_size_value(conf->upstream.busy_buffers_size_conf,
                              prev->upstream.busy_buffers_size_conf, NGX_CONF_UNSET_SIZE);
    if (conf->upstream.busy_buffers_size_conf == NGX_CONF_UNSET_SIZE) {
        /* With 4096-byte pages and no settings, size is 4096 and this gives 8192, well within the
           upper bound of 7 * 4096 = 28672 tested below. */
        conf->upstream.busy_buffers_size = 2 * size;
    } else {
        conf->upstream.busy_buffers_size = conf->upstream.busy_buffers_size_conf;
    }
    if (conf->upstream.busy_buffers_size < size) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"xasp_busy_buffers_size\" must be equal to or "
                           "greater than the maximum of the value of "
                           "\"xasp_buffer_size\" and one of the "
                           "\"xasp_buffers\"");
        return NGX_CONF_ERROR;
    }
    /* Keeps at least one buffer out of the busy set, so that reading from the service can go on.
       Two buffers of 4096 bytes allow 4096 here, less than the default of 8192, so such a setup
       also needs xasp_busy_buffers_size lowered to 4096. */
    if (conf->upstream.busy_buffers_size >
        (conf->upstream.bufs.num - 1) * conf->upstream.bufs.size) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"xasp_busy_buffers_size\" must be less than "
                           "the size of all \"xasp_buffers\" minus one "
                           "buffer");
        return NGX_CONF_ERROR;
    }

    ngx_conf_merge_size_value(conf->upstream.temp_file_write_size_conf,
                              prev->upstream.temp_file_write_size_conf, NGX_CONF_UNSET_SIZE);
    if (conf->upstream.temp_file_write_size_conf == NGX_CONF_UNSET_SIZE) {
        conf->upstream.temp_file_write_size = 2 * size;
    } else {
        conf->upstream.temp_file_write_size = conf->upstream.temp_file_write_size_conf;
    }

    ngx_conf_merge_size_value(conf->upstream.max_temp_file_size_conf,
                              prev->upstream.max_temp_file_size_conf, NGX_CONF_UNSET_SIZE);
    if (conf->upstream.max_temp_file_size_conf == NGX_CONF_UNSET_SIZE) {
        /* 1 GiB, or 1073741824 bytes. */
        conf->upstream.max_temp_file_size = 1024 * 1024 * 1024;
    } else {
        conf->upstream.max_temp_file_size = conf->upstream.max_temp_file_size_conf;
    }
    /* Zero is a valid choice and turns temporary files off; any other value must have room for at
       least one buffer. */
    if (conf->upstream.max_temp_file_size != 0 && conf->upstream.max_temp_file_size < size) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "\"xasp_max_temp_file_size\" must be equal to "
                           "zero to disable temporary files usage or must "
                           "be equal to or greater than the maximum of the "
                           "value of \"xasp_buffer_size\" and one of the "
                           "\"xasp_buffers\"");
        return NGX_CONF_ERROR;
    }

    ngx_conf_merge_bitmask_value(
        conf->upstream.next_upstream, prev->upstream.next_upstream,
        (NGX_CONF_BITMASK_SET | NGX_HTTP_UPSTREAM_FT_ERROR | NGX_HTTP_UPSTREAM_FT_TIMEOUT));
    /* "off" wins over other words in the same directive: "error off" ends up as off alone. The
       marker bit is kept so that the value still counts as set for nested blocks. */
    if (conf->upstream.next_upstream & NGX_HTTP_UPSTREAM_FT_OFF) {
        conf->upstream.next_upstream = NGX_CONF_BITMASK_SET | NGX_HTTP_UPSTREAM_FT_OFF;
    }

    if (ngx_conf_merge_path_value(cf, &conf->upstream.temp_path, prev->upstream.temp_path,
                                  &ngx_http_xasp_temp_path) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    ngx_conf_merge_value(conf->upstream.pass_request_headers, prev->upstream.pass_request_headers,
                         1);
    ngx_conf_merge_value(conf->upstream.pass_request_body, prev->upstream.pass_request_body, 1);
    ngx_conf_merge_value(conf->upstream.intercept_errors, prev->upstream.intercept_errors, 0);

    hash.max_size = 512;
    /* Rounds 64 up to a multiple of the processor's cache line, so a 128-byte line gives a bucket
       size of 128. */
    hash.bucket_size = ngx_align(64, ngx_cacheline_size);
    hash.name = "xasp_hide_headers_hash";
    /* Builds the set of headers withheld from clients: the module's list and the xasp_hide_header
       names, less those named by xasp_pass_header. */
    if (ngx_http_upstream_hide_headers_hash(cf, &conf->upstream, &prev->upstream,
                                            ngx_http_xasp_hide_headers, &hash) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    if (conf->upstream.upstream == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
    }

    return NGX_CONF_OK;
}

/* Setter of xasp_pass. It makes this module the location's content handler and registers the
   address as an upstream, returning either an nginx status or a text that nginx adds to its error
   message. */
static char *ngx_http_xasp_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf) {
    ngx_http_xasp_loc_conf_t *xlcf = conf;
    ngx_str_t *value;
    ngx_url_t url;
    ngx_http_core_loc_conf_t *clcf;

    /* A non-NULL pointer means the directive was already given in this same block; inherited
       values arrive only later, in the merge. */
    if (xlcf->upstream.upstream) {
        return "is duplicate";
    }

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_xasp_handler;
    /* For a location "/app/" a request for "/app" is then redirected to "/app/" instead of missing
       the location. */
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    value = cf->args->elts;
    ngx_memzero(&url, sizeof(ngx_url_t));
    url.url = value[1];
    /* The name may be that of an upstream block and not a host, so it must not be looked up while
       the address is parsed. */
    url.no_resolve = 1;

    /* Returns the existing entry if an upstream block or an earlier directive has registered this
       name, and otherwise adds a new one. */
    xlcf->upstream.upstream = ngx_http_upstream_add(cf, &url, 0);
    if (xlcf->upstream.upstream == NULL) {
        return NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}
