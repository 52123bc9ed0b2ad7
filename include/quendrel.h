/* quendrel: end-to-end-encrypted group sessions behind a plain C interface.
 *
 * The library moves no bytes over a network and keeps nothing on disk: the
 * host carries every byte it returns. Every C string and ByteBuffer that a
 * function returns belongs to the caller, who frees it with qel_string_free
 * or qel_buffer_free. Functions may be called from any thread; calls on one
 * object are serialised by that object's lock.
 *
 * Objects are named by 32-bit handles; 0 names no object and is the failure
 * value of every create function. A failing function may leave a text in the
 * calling thread's last error (see each function), read with qel_last_error.
 * Handles of one kind rise by one per create and are never reused, so a
 * stale handle never names another object: a process creates at most
 * 4294967295 objects of each kind, and past that every create of the kind
 * (restores and encryptors included) returns 0, with "no handle left: a
 * process creates at most 4294967295 of each kind" where the function
 * reports errors.
 *
 * The declarations stand in one section per family. Each starts its line
 * with QEL_EXPORT and names its function on that line; a test compares them
 * with what the shared library exports. */
#ifndef QUENDREL_H
#define QUENDREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_EXPORT __attribute__((visibility("default")))

/* Bytes returned by the library, by value. {NULL, 0, 0} is the failure
 * value; a successful result never has a NULL data pointer, even when len is
 * 0 (an empty result may have cap 0 and must then not be read). Hand every
 * buffer back unchanged to qel_buffer_free. */
typedef struct ByteBuffer {
  uint8_t* data;
  size_t len;
  size_t cap;
} ByteBuffer;

/* ---- Core: version, last error, memory, error codes ---------------------- */

/* A new string "quendrel 1.9.2-rc2 (qel + kwo + vux + zyn)" on every call;
 * free it with qel_string_free. Never fails; last error untouched. */
QEL_EXPORT char* qel_version(void);

/* A new string holding the calling thread's last error text, "" when it has
 * none; never NULL. NUL bytes of the text come back as '?'. Free it with
 * qel_string_free. The last error stays as it was. */
QEL_EXPORT char* qel_last_error(void);

/* Frees a string returned by the library; NULL does nothing. Last error
 * untouched. */
QEL_EXPORT void qel_string_free(char* s);

/* Frees a buffer returned by the library; the failure value and an empty
 * result (cap 0) do nothing. Last error untouched. */
QEL_EXPORT void qel_buffer_free(ByteBuffer buf);

/* The CBOR error descriptor of an ERR_* code (a map of "code", "class",
 * "retryable", "fatal", "reason" = the code's name, "det" = empty bytes); free
 * it with qel_buffer_free. An unknown code gives {NULL, 0, 0} and sets the
 * last error to "unknown error code 0x" and four upper-case hex digits. A
 * success leaves the last error as it was.
 *
 * The ERR_* codes, each with its class and its retryable (r) and fatal (f)
 * flags. A node's error events carry the code and these flags (see the node
 * events below); match them on "code". The flags are the code's, for the
 * host to weigh: a node that reports code 1 or 2 (marked fatal) does not
 * fail, since anyone can write the envelope that causes them. Of these codes
 * the library raises only 0x0001 to 0x0006 and 0x0008, all in node error
 * events. It has no timers: the timeout codes 0x0010 to 0x0013 are for the
 * host's own timers of the transition protocol, and they and the other codes
 * serve the host's own reports. The payload clients report no code; their
 * verdicts carry a text.
 *
 *   code    name                              class  r  f
 *   0x0001  ERR_UNSUPPORTED_VERSION             5    -  f
 *   0x0002  ERR_UNKNOWN_GROUP                   3    -  f
 *   0x0003  ERR_EPOCH_MISMATCH                  3    r  -
 *   0x0004  ERR_TRANSITION_MISMATCH             3    r  -
 *   0x0005  ERR_REPLAY_DETECTED                 2    -  -
 *   0x0006  ERR_DECRYPT_FAILED                  2    r  -
 *   0x0007  ERR_COMMIT_INVALID                  2    -  f
 *   0x0008  ERR_STREAM_POLICY_VIOLATION         4    -  -
 *   0x0009  ERR_TRANSITION_IN_PROGRESS          3    -  -
 *   0x0010  ERR_PREPARE_TIMEOUT                 3    r  -
 *   0x0011  ERR_READY_TIMEOUT                   3    r  -
 *   0x0012  ERR_EXECUTE_TIMEOUT                 3    r  -
 *   0x0013  ERR_COORDINATOR_GONE                3    r  -
 *   0x0014  ERR_DIGEST_MISMATCH                 3    -  f
 *   0x1001  ERR_VUX_BAD_SOURCE_ID               5    -  -
 *   0x1002  ERR_VUX_DECODE_FAILED               5    -  -
 *   0x1003  ERR_VUX_AUTH_FAILED                 2    -  -
 *   0x1004  ERR_VUX_REPLAY_DETECTED             2    -  -
 *   0x1005  ERR_VUX_EPOCH_STALE                 2    -  -
 *   0x1006  ERR_VUX_KEY_PHASE_UNKNOWN           2    -  -
 *   0x2001  ERR_KWO_BAD_LENGTH                  5    -  -
 *   0x2002  ERR_KWO_UNSUPPORTED_CONTENT_TYPE    5    -  -
 *   0x2003  ERR_KWO_DUPLICATE_MESSAGE           4    -  -
 *   0x2004  ERR_KWO_POLICY_REJECTED             4    -  -
 *   0x2005  ERR_KWO_ATTACHMENT_INTEGRITY        5    -  -
 *   0x2006  ERR_KWO_REQUEST_TIMEOUT             3    r  -
 *   0x3001  ERR_ZYN_BAD_SCHEMA                  5    -  -
 *   0x3002  ERR_ZYN_UNAUTHORIZED                6    -  -
 *   0x3003  ERR_ZYN_UNKNOWN_SIGNAL              5    -  -
 *   0x3004  ERR_ZYN_DUPLICATE_REQUEST           4    -  -
 *   0x3005  ERR_ZYN_STATE_CONFLICT              3    r  -
 *   0x3006  ERR_ZYN_PRECONDITION_FAILED         3    -  -
 *
 * Every other code has no row. */
QEL_EXPORT ByteBuffer qel_error_lookup(uint16_t code);

/* ---- MLS group sessions ---------------------------------------------------
 *
 * An MLS session is one member's side of one MLS (RFC 9420) group running
 * cipher suite 0x0001, with its Ed25519 signer, basic credential and an
 * in-memory store. Handshake messages travel as PrivateMessage only: the
 * session sends its own commits as PrivateMessages and refuses a member's
 * commit or proposal that comes as a PublicMessage (see
 * qel_mls_process_message). So a group cannot hold members of an MLS stack
 * that sends its commits as PublicMessages: the library's members refuse
 * every one of those commits.
 * Failures other than an unknown handle leave a text in the last error: the
 * failing step behind "mls: " (for example "mls: process: ..."), "aead: "
 * and the AEAD failure's text, or "transition in progress: pending staged
 * commit exists"; "kp parse: ...", "kp validate: ..." and "kp serialize: ..."
 * stand without a prefix. Byte inputs of length 0 read no byte; a NULL
 * pointer with a non-zero length is refused as a failed reading of that
 * input. Every function below except qel_mls_epoch and qel_mls_destroy
 * empties the last error on entry.
 *
 * A group has at most 32768 members (2^15 leaves, so a ratchet tree has at
 * most 65535 nodes): a Welcome, commit or state blob whose tree is larger is
 * refused ("ratchet tree too large"), and so is an add to a full group ("the
 * group is full"). A commit carries at most 1024 proposals by value ("more
 * than 1024 proposals by value in one commit") and 5120 in all (by reference
 * it can name only what the epoch's queue of 4096 holds); a Welcome has at
 * most 5120 entries and its group secrets at most 5120 PSKs; an update path
 * has at most 15 nodes with at most 32768 ciphertexts each, every one a
 * 32-byte KEM output and 48 sealed bytes ("mls: process: content: path
 * secret ciphertext of the wrong size" otherwise). An extension list
 * (of a leaf, a key package, a GroupInfo, a GroupContext or a proposal that
 * makes one) holds at most 256 entries, and so does each capabilities and
 * required_capabilities list; the text names whose list it is ("leaf lists
 * more than 256 extensions", "leaf capabilities list more than 256 entries",
 * ...). Longer lists are refused while they are read, before they are kept:
 * in a message as "mls: msg parse: ...", in a key package as "kp parse: ...",
 * in a Welcome's GroupInfo or tree as "mls: staged: group info: ..." or "mls:
 * staged: ratchet tree: ...".
 *
 * A group's state always fits the TLS vectors that carry it (2^30 - 1
 * bytes): its GroupContext is at most 1,048,576 bytes encoded (group id and
 * extensions included) and its ratchet tree at most 1,071,644,672 bytes
 * encoded (counted with a presence byte for every node, blank ones too, and a
 * 4-byte length prefix), so the tree, the GroupContext and what a GroupInfo
 * adds around them fit the encrypted GroupInfo of a Welcome. A commit made or
 * received, a Welcome and a state blob that would pass either bound are
 * refused ("GroupContext longer than 1048576 bytes", "ratchet tree longer
 * than 1071644672 bytes" behind the step's text), and the group stays as it
 * was. Anything else too long for a TLS vector fails the call with the step's
 * text ("... vector longer than 2^30 - 1 bytes"), never the process. */

/* A new session for the identity bytes (any length up to 2^30 - 1, also 0),
 * the only member of a new group with a random 16-byte id at epoch 0, with
 * its own key package. Returns its handle, or 0 with the last error set
 * ("mls: kp: ...", "mls: group: ..."). A longer identity, which no key
 * package's credential can carry, is refused before it is read: "mls: kp:
 * credential identity longer than 2^30 - 1 bytes". */
QEL_EXPORT uint32_t qel_mls_create(const uint8_t* identity, size_t len);

/* Unregisters the session and destroys its key package (private keys
 * zeroed); a call still using it finishes first. An unknown handle does
 * nothing. Last error untouched. */
QEL_EXPORT void qel_mls_destroy(uint32_t mls);

/* The group's current epoch, or 0 for an unknown handle. Last error
 * untouched. */
QEL_EXPORT uint64_t qel_mls_epoch(uint32_t mls);

/* Writes the group id's first 16 bytes (zero-padded when shorter) to out16,
 * which must point to 16 writable bytes, and returns true. An unknown handle
 * gives false with "invalid MLS handle" and leaves out16 untouched. */
QEL_EXPORT bool qel_mls_group_id(uint32_t mls, uint8_t* out16);

/* The session's own key package as a bare RFC 9420 KeyPackage, the same
 * bytes on every call. {NULL, 0, 0} with "invalid MLS handle" for an unknown
 * handle and for a session made by qel_mls_restore_state (it has none). */
QEL_EXPORT ByteBuffer qel_mls_export_key_package(uint32_t mls);

/* Joins the group of a Welcome (an MLSMessage, every byte of it) addressed
 * to this session's key package, replacing the session's group; a commit
 * held from the previous group is dropped, and that group's records (its
 * secrets and key pairs) are erased and wiped, so no later state blob holds
 * them. The key package serves one join.
 * false on failure ("mls: welcome parse: ...", "mls: expected welcome, got
 * ...", the latter from the message's header before its body is read, "mls:
 * staged: ..."), "invalid MLS handle" for an unknown handle.
 * "mls: staged: ..." also refuses a Welcome that RFC 9420 tells a joiner to
 * refuse: an MLSMessage version other than mls10; a group at epoch
 * 2^64 - 1; a GroupInfo or GroupContext naming an extension type twice or
 * more than 256 extensions; a GroupContext extension other than
 * required_capabilities and external_senders; a tree leaf that breaks the
 * leaf rules (keys, capabilities, at most 256 entries in each list, a
 * key-package lifetime of at most 90 days, the group's required
 * capabilities, credential types every member supports); a parent key that
 * is not a usable X25519 public key; a GroupContext or ratchet tree beyond
 * the bounds above. A tree node whose keys or signature have another size
 * than the suite's (32-byte keys, 64-byte signatures) is refused while the
 * tree is read ("mls: staged: ratchet tree: leaf 3: leaf signature has the
 * wrong size"). Nothing changes then. */
QEL_EXPORT bool qel_mls_accept_welcome(uint32_t mls, const uint8_t* welcome, size_t len);

/* Processes one MLSMessage (PublicMessage or PrivateMessage) from another
 * member. Returns 1 when a commit is now held for qel_mls_finalize_commit
 * (the group does not change yet), 2 for an application message (its
 * plaintext is not handed out), 3 for a proposal, 4 for an external-join
 * proposal, and 0 on failure ("mls: msg parse: ...", "mls: expected protocol
 * message, got ...", "mls: process: ...", or the transition-in-progress text
 * when a commit is already held; the held one stays). "mls: process: ..."
 * refuses every Add, Update and committer's path leaf that breaks the leaf
 * rules (as for qel_mls_accept_welcome; a key package's lifetime must also
 * cover the current time), an Update or path leaf that changes the member's
 * identity, an UpdatePath key that is not a usable X25519 public key, and a
 * commit whose GroupContext extensions or leaves would take the group past
 * the bounds above.
 * What the message's header rules out is refused before its body is read:
 * another kind of message, another protocol version, group or epoch ("mls:
 * process: message is for another group"), any PublicMessage but a new
 * member's Add ("mls: process: handshake messages of members must be
 * PrivateMessages"), a commit while one is held (the transition-in-progress
 * text), and a proposal while 4096 are kept (the queue-full text below).
 * A refused message spends none of its sender's keys, whichever check
 * refused it: the sender's genuine messages of the same generations still
 * open. A commit's key is spent only when the commit merges: a held commit
 * that is cleared, or that was held when the state blob was exported, can
 * be processed again.
 * An outsider's request to join (4) is checked and dropped, never kept.
 * Other members' proposals are kept for commits that name them, at most
 * 4096 of them holding at most 8 MiB of memory per epoch (each proposal
 * decoded and its stored record, about 1 KiB even for the smallest); past
 * that a proposal is refused with "mls: process: the proposal queue of this
 * epoch is full". A proposal that no commit could carry is refused on
 * arrival and not kept: GroupContext extensions that a GroupContext cannot
 * hold (as a joiner refuses them in a Welcome), ReInit ("mls: process:
 * reinitialisation is not supported") and ExternalInit ("mls: process:
 * external init outside an external commit"). */
QEL_EXPORT int32_t qel_mls_process_message(uint32_t mls, const uint8_t* msg, size_t len);

/* Merges what waits: a held received commit first (which discards this
 * member's own pending commit), otherwise this member's own pending commit.
 * Nothing waiting is a success that changes nothing. false with "mls:
 * merge_staged: ..." when a merge fails (the held commit is gone either
 * way), "invalid MLS handle" for an unknown handle.
 * A commit that removes this member merges too: the result is true and the
 * epoch stays where it was. That is how the host learns of the removal. The
 * group is inactive from then on, also in a state blob exported later:
 * calls that use its keys or change it fail with texts ending in "group is
 * inactive" (qel_mls_process_message with "mls: process: group is
 * inactive"), and so do this member's frame seals and SFrame creates. A
 * removed member comes back only with a new session, invited again. */
QEL_EXPORT bool qel_mls_finalize_commit(uint32_t mls);

/* Drops a held received commit and this member's own pending commit; the
 * epoch stays. The dropped received commit has spent nothing: processing the
 * same commit again holds it again. false only with "invalid MLS handle". */
QEL_EXPORT bool qel_mls_clear_pending_commit(uint32_t mls);

/* Adds the member of key_package (a bare KeyPackage, every byte of it, at
 * most 2^30 - 1 bytes: "kp parse: key package longer than 2^30 - 1 bytes") and
 * merges at once: on return the group is at the next epoch, and the result is
 * the Welcome (an MLSMessage) for the new member. The commit goes to nobody,
 * so use this only where this member is the group's only one. {NULL, 0, 0}
 * on failure: "kp parse: ...", "kp validate: ...", "mls: add_members: ...",
 * "mls: merge_staged: ...", the transition-in-progress text while a received
 * commit is held (nothing is made then), "invalid MLS handle". "kp validate:
 * ..." refuses a key package whose lifetime does not cover the current time
 * or lasts longer than 90 days (7,776,000 seconds), "kp parse: ..." one whose
 * lists hold more than 256 entries; "mls: add_members: ..." one whose leaf
 * the group cannot take (its credential type, the group's required
 * capabilities, a tree past its bound) and one too long for the commit that
 * carries it ("mls: add_members: FramedContentTBS: vector longer than 2^30 -
 * 1 bytes"). */
QEL_EXPORT ByteBuffer qel_mls_invite(uint32_t mls, const uint8_t* key_package, size_t len);

/* Adds the member of key_package as this member's own pending commit (the
 * epoch moves at qel_mls_finalize_commit). Returns the commit's length as 4
 * bytes little-endian, the commit (an MLSMessage for the other members) and
 * the Welcome (the rest of the buffer). {NULL, 0, 0} on failure as for
 * qel_mls_invite, "mls: add_members: ..." also while an own commit waits.
 * The new member takes the leftmost blank leaf of the tree, or a new leaf at
 * the right end when none is blank (as with qel_mls_invite). */
QEL_EXPORT ByteBuffer qel_mls_invite_full(uint32_t mls, const uint8_t* key_package, size_t len);

/* Removes the member at leaf_index as this member's own pending commit and
 * returns the commit (an MLSMessage). {NULL, 0, 0} on failure: "mls:
 * leaf_index N out of range (group size M)" when leaf_index is not below the
 * tree's leaf count M (blank leaves left by removals included; checked first,
 * whatever the group's state), "mls: remove_members: leaf N is blank: no
 * member sits there", other "mls: remove_members: ...", "invalid MLS
 * handle".
 * A leaf index is the member's position in the tree, not its rank among the
 * members: the creator sits at leaf 0, an added member at the leftmost blank
 * leaf (or a new one at the right end), and a removed member's leaf turns
 * blank. The library names no member by leaf: a host keeps its own table
 * from leaf to member and updates it with these rules at every commit it
 * merges, in order (see the README's "Leaf indices"). */
QEL_EXPORT ByteBuffer qel_mls_remove(uint32_t mls, uint32_t leaf_index);

/* The session's state blob: four sections, each a 4-byte little-endian
 * length and its bytes: the store's records, the signer key pair, the
 * identity, the group id. It holds private keys: keep it as a secret. An own
 * pending commit travels with it. A held received commit does not: the blob
 * carries the epoch before it, in which that commit's key is still unspent,
 * so the restored session holds nothing and takes the same commit again
 * (qel_mls_process_message returns 1) to merge it with its peers.
 * {NULL, 0, 0} with "invalid MLS handle" for an unknown handle.
 * The blob holds the MLS session alone: not a node's send numbers or receive
 * marks, not an SFrame encryptor's counter. See qel_mls_restore_state for
 * what that asks of a host that restores it in a new process. */
QEL_EXPORT ByteBuffer qel_mls_export_state(uint32_t mls);

/* A new session from a state blob, under a new handle, without a key package
 * to export. 0 on failure with "mls: truncated state blob (length)", "mls:
 * truncated state blob (body)", "mls: damaged state blob (store checksum)",
 * "mls: truncated storage blob", "mls: signer parse: ...", "mls: group load:
 * ...", "mls: no group in restored state", "mls: damaged state blob (signer
 * is not the own leaf's key pair)" or "mls: damaged state blob (identity is
 * not the own leaf's credential)"; nothing is registered then. Bytes after
 * the fourth section are ignored.
 * The store section ends with a checksum (SHA-256) of its records, verified
 * before any record is read, and the signer key pair and the identity must
 * be those of the member's own leaf: a blob damaged in storage is refused
 * rather than restored into a member whose peers refuse its commits or whose
 * keys differ from theirs. This guards against damage, not against someone
 * who holds the blob: they hold its keys anyway and can write a blob that
 * passes every check. Blobs written before the checksum came restore as
 * before, with the signer and identity compared all the same; they are
 * written with the checksum once exported again.
 * The blob is read as untrusted input: "mls: group load: ..." refuses
 * records that do not read exactly or do not agree with each other (another
 * configuration than the library's one, such as a padding or ratchet limit
 * of its own; key pairs of another leaf or not the tree's; a tree that is
 * not the group context's or that a joiner would refuse; transcript hashes,
 * confirmation tag or secrets that do not belong together; a pending commit
 * of another group or epoch; a queued proposal named twice, missing, or
 * filed under another reference; a GroupContext or tree beyond the bounds
 * above). A blob the library wrote restores as it was written; one written
 * by a version that still kept an epoch's encryption secret restores without
 * it, and no blob exported from the restored session holds it.
 * In the same process the restored handle goes on with the member's node,
 * clients and SFrame encryptors. A member restored in a new process has new
 * ones, and in an epoch in which it has already sent they would reuse what
 * its old ones used: its new node numbers its frames from 1 again (peers
 * refuse them as replays, and their seals repeat nonces under the same key),
 * and a new SFrame encryptor counts from 0 again (its AES-GCM nonces
 * repeat). Such a member must send no frame and no media until the group
 * has moved to a new epoch; it may receive meanwhile. That holds only if the
 * old process saved its state at every epoch change before it sent anything
 * of the new epoch. The transition that frees it goes without its
 * ReadyForTransition (a frame of the old epoch too): it takes the
 * PrepareTransition and holds the commit, its new node applies the
 * ExecuteTransition, and it merges; its coordinator must not wait for it. */
QEL_EXPORT uint32_t qel_mls_restore_state(const uint8_t* blob, size_t len);

/* ---- Frames -------------------------------------------------------------- */

/* The CBOR frame envelope built from raw fields, exactly what
 * qel_node_on_wire accepts, with no 4-byte tag in front, no seal on the
 * payload and no node consulted: "v" = version (any value), "gid" = the 16
 * bytes at group_id16, "ep", "tid", "st", "sid", "fl", "seq" = the arguments,
 * "pl" = a copy of payload_len bytes at payload and "psz" = the low 32 bits
 * of payload_len; a NULL payload or a payload_len of 0 gives an empty "pl"
 * and "psz" 0. "pf" is 0 and left out (10 map entries). Free the result with
 * qel_buffer_free. Empties the last error and never sets it. group_id16 must
 * point to 16 readable bytes; a NULL group_id16 gives {NULL, 0, 0}. */
QEL_EXPORT ByteBuffer qel_frame_encode_v(uint8_t version, const uint8_t* group_id16, uint64_t epoch, uint32_t tid,
                                         uint8_t stream_type, uint32_t stream_id, uint16_t flags, uint32_t seq,
                                         const uint8_t* payload, size_t payload_len);

/* ---- Nodes ----------------------------------------------------------------
 *
 * A node is one member's protocol state in one group session: its node id,
 * the 16-byte group id and epoch it frames with, the transition in progress,
 * per-stream send numbers and receive marks, and a queue of events. The host
 * learns what happened only from that queue, as a JSON array returned by
 * qel_node_on_wire and qel_node_drain_events; each event leaves the queue in
 * exactly one returned text.
 *
 * States (qel_node_state): 0 IDLE, 1 CONNECTING, 2 ESTABLISHING_GROUP,
 * 3 ACTIVE, 4 RESYNCING, 5 FAILED. Only ESTABLISHING_GROUP, ACTIVE and
 * RESYNCING may send; frames are received in every state.
 * - A bootstrap moves a new node from IDLE through CONNECTING and
 *   ESTABLISHING_GROUP to ACTIVE.
 * - A frame of another epoch moves an ACTIVE node to RESYNCING; a node in
 *   another state stays where it is. RESYNCING ends only with a
 *   GroupStateDigestResponse (opcode 6), and only one from a member at this
 *   node's epoch can end it: a frame of another epoch is refused before it is
 *   opened. A RESYNCING node sends as an ACTIVE one.
 * - FAILED is final: nothing leaves it, not even a bootstrap. A bootstrap of
 *   a node that is neither IDLE nor CONNECTING (a second bootstrap, say) ends
 *   there. No received frame moves a node to FAILED, not even one whose
 *   error code is marked fatal. A node made anew for the same group numbers
 *   its frames from 1 again, under the keys that the old one already used:
 *   it must not send before the group has moved to a new epoch.
 *
 * Events. The array holds the node's events oldest first; one frame may
 * queue several (an error and then the state change it caused;
 * epoch_advanced or coordinator_claim and then the control event of the
 * request that caused it). Each event is a JSON object whose first key is
 * "kind"; every key below is always present, in this order, and no value is
 * null. Numbers are unsigned decimal over the field's whole width; byte
 * strings are standard base64 with "=" padding.
 *
 *   "state_changed"      "from", "to": the names of the state left and the
 *                        state entered ("IDLE" ... "FAILED"); a node moved
 *                        again once FAILED gives "FAILED" to "FAILED".
 *   "payload_received"   a frame of stream type 1, 2 or 3 that passed every
 *                        check and opened. "stream_type" ("audio", "text",
 *                        "signal") and "stream_type_code" (1 audio, 2 text,
 *                        3 signal; 0 is control, which never gives this
 *                        event); "stream_id": the sending node's stream,
 *                        its node id * 100 + 1 for text, 2 for audio, 3 for
 *                        signal (0 for control), computed in 32 bits;
 *                        "sequence_no": the frame's number on that stream;
 *                        "flags": the frame's 16 flag bits as sent (0x01
 *                        for audio, 0x07 for text and signal); "codec": the
 *                        payload's form (0 CBOR, 1 Protobuf, 2 FlatBuffers),
 *                        the format to hand to the accept function;
 *                        "plaintext_b64": the payload.
 *   "control"            an accepted control request. "from": its sender's
 *                        bare node id, as the request states it (the frame
 *                        came on that node's control stream); "opcode"
 *                        (such as "PREPARE_TRANSITION") and "opcode_code"
 *                        (1 to 10, as for qel_node_send_control);
 *                        "transition_id" and "request_id": the tid and
 *                        request id its sender gave; "args_b64": its args.
 *                        A refused request gives an error event instead.
 *   "error"              a refused frame or control request. "code" and
 *                        "code_hex" (the same code as "0x0005"); "class",
 *                        "retryable" and "fatal": the code's row of the
 *                        ERR_* table (see qel_error_lookup); "reason": what
 *                        was wrong (such as "st=text sid=301 seq=5 hw=5").
 *   "epoch_advanced"     the node applied a transition. "epoch": its new
 *                        epoch; "transition_id": the transition applied.
 *   "coordinator_claim"  a CapabilitiesAdvertise whose args hold the bytes
 *                        00 F5 (as the CBOR map {0: true} does); "claimant":
 *                        the sender's bare node id, as the request states
 *                        it. */

/* A new IDLE node at epoch 0 for member node_id in the group whose 16-byte id
 * is at group_id16 (copied). Returns its handle (the first is 1), or 0 when
 * group_id16 is NULL or every node handle is used (see the top of this
 * file). Empties the last error and never sets it. */
QEL_EXPORT uint32_t qel_node_create(uint32_t node_id, const uint8_t* group_id16);

/* Unregisters the node; a call still using it finishes first. An unknown
 * handle does nothing. Last error untouched. */
QEL_EXPORT void qel_node_destroy(uint32_t node);

/* The node's state (0..5), or -1 for an unknown handle. Last error
 * untouched. */
QEL_EXPORT int32_t qel_node_state(uint32_t node);

/* The node's epoch, or 0 for an unknown handle. Last error untouched. */
QEL_EXPORT uint64_t qel_node_epoch(uint32_t node);

/* The id of the last transition the node applied (0 before any), or 0 for an
 * unknown handle. Last error untouched. */
QEL_EXPORT uint32_t qel_node_last_transition_id(uint32_t node);

/* Sets the node's epoch; send numbers and receive marks go on where they
 * were and no event is queued. false for an unknown handle. Last error
 * untouched. The kept marks refuse the frames of a peer whose node applied a
 * transition, and so numbers from 1 again, as replays (code 5) until its
 * numbers pass this node's marks of the old epoch: follow a transition with
 * qel_node_apply_transition, not with this. */
QEL_EXPORT bool qel_node_set_epoch(uint32_t node, uint64_t epoch);

/* Applies transition tid as it is, without checks: the epoch advances by one
 * (wrapping), tid becomes the last transition, nothing stays pending, every
 * stream restarts at sequence 1 with its receive mark at 0, and an
 * epoch_advanced event is queued. The state does not change. The node that
 * sent ExecuteTransition calls this for itself. false for an unknown handle.
 * Last error untouched.
 * A received ExecuteTransition applies the node's pending transition whether
 * or not its host holds the commit to merge. So answer ReadyForTransition
 * only once the transition's commit is held (qel_mls_process_message
 * returned 1): a node that moves without its group is an epoch ahead of it,
 * every frame it receives then fails with code 6 and every send is refused.
 * Merge the transition's MLS commit (qel_mls_finalize_commit) right after
 * this, and after an epoch_advanced event of qel_node_on_wire, before the
 * member sends anything: frames are sealed with the group's keys, which move
 * only at the merge, while the numbering restarts here. Until the MLS
 * session a send uses is at an epoch newer than the newest one that sealed a
 * frame of this node before the transition, the node refuses every send
 * (see qel_node_send_control); a node that sealed nothing before it may send
 * at once. */
QEL_EXPORT bool qel_node_apply_transition(uint32_t node, uint32_t tid);

/* Moves a new node to ACTIVE at epoch (IDLE -> CONNECTING ->
 * ESTABLISHING_GROUP -> ACTIVE, each a state_changed event). From any other
 * state than IDLE or CONNECTING the node ends FAILED; the epoch is set
 * either way. The events wait in the queue until the next
 * qel_node_drain_events or qel_node_on_wire. Send numbers and receive marks
 * are kept. false for an unknown handle. Last error untouched. */
QEL_EXPORT bool qel_node_bootstrap_creator(uint32_t node, uint64_t epoch);

/* As qel_node_bootstrap_creator; a tid other than 0 also becomes the pending
 * transition. false for an unknown handle. Last error untouched.
 * A joiner bootstraps its node at its group's epoch right after
 * qel_mls_accept_welcome, with tid 0, and may receive and send at once (its
 * session is new, so no frame of it used the epoch's keys). Frames of
 * members whose nodes have not yet applied the transition that added it are
 * refused with code 3 until they have: the inviter sends the Welcome once it
 * has executed the transition. */
QEL_EXPORT bool qel_node_bootstrap_joiner(uint32_t node, uint64_t epoch, uint32_t tid);

/* Sends control request opcode (1 PrepareTransition, 2 ReadyForTransition,
 * 3 ExecuteTransition, 4 AbortTransition, 5 GroupStateDigestRequest,
 * 6 GroupStateDigestResponse, 7 ReportInvalidCommit, 8 CapabilitiesAdvertise,
 * 9 Ack, 10 Nack) naming transition tid, with the host's request_id and
 * args_len bytes of args (NULL or 0 for none), sealed by the MLS session mls.
 * PrepareTransition makes tid this node's pending transition and
 * AbortTransition drops it, even when the send then fails; ExecuteTransition
 * does not apply it (call qel_node_apply_transition).
 * Returns the tag as 4 bytes little-endian followed by the frame envelope to
 * send (without the tag); free it with qel_buffer_free. On failure returns
 * {NULL, 0, 0} with the last error set to "bad opcode 0x000B" (opcode 0 or
 * above 10, checked before the handles), "bad node/mls handle", "invalid
 * state: cannot send in state IDLE" (and the like) or "mls: " and the MLS
 * session's error. Two more refusals keep a frame from repeating a key and
 * nonce, using no sequence number: "invalid state: sequence numbers
 * restarted at a transition, but the group is at epoch E, not past epoch F
 * whose key sealed the numbers before: merge the commit first" (see
 * qel_node_apply_transition), and "invalid state: sequence numbers of the
 * control stream S are used up until the next transition" once a stream has
 * sent sequence number 4294967295 (the same holds on every stream, for the
 * client sends too). Empties the last error on entry. */
QEL_EXPORT ByteBuffer qel_node_send_control(uint32_t node, uint32_t mls, uint32_t tag, uint16_t opcode,
                                            uint32_t tid, uint32_t request_id, const uint8_t* args,
                                            size_t args_len);

/* Receives one frame envelope (without the tag) of len bytes at data, checks
 * it, opens it with the MLS session mls and queues what came of it: a
 * payload_received, control, coordinator_claim, epoch_advanced or
 * state_changed event, or an error event. Returns every queued event of the
 * node, earlier ones included, as one JSON array, and empties the queue; free
 * it with qel_string_free. For an unknown node or MLS handle returns "[]",
 * leaves the queue as it was and sets the last error to "bad node/mls
 * handle"; nothing else sets it. Empties the last error on entry.
 *
 * Replay protection is a strict high-water mark per stream (stream type and
 * stream id): a frame is taken only when its sequence number is above the
 * highest one already taken on its stream. The transport must deliver each
 * stream in order; a frame overtaken by a later one of its stream is refused
 * as a replay (code 5). A frame refused before it opens leaves every mark
 * as it was, so it can be delivered again once the reason is gone: a frame
 * of the next epoch refused with code 6 because this member's group has not
 * yet merged the commit opens after the merge, and one refused with code 3
 * because this node has not yet applied the transition passes once it has
 * (the RESYNCING move that the first refusal caused stays). A control frame
 * whose request decodes and stands on its sender's own stream has opened,
 * and raises that stream's mark even when the request is then refused: with
 * code 4 (a transition request naming a tid it may not) or with code 8
 * "unknown opcode". Code 4 is retryable there in that the sender may send
 * the request again in a new frame; the same frame delivered again is a
 * replay (code 5). The marks go only when a transition is applied.
 *
 * Bounds against hostile senders:
 * - A frame refused before it is opened (another version, another group's
 *   id, another epoch) never moves the node to FAILED, whatever the error
 *   event's "fatal" says: anyone can write such a frame. Another epoch moves
 *   an ACTIVE node to RESYNCING.
 * - The node keeps a receive mark for at most 65,536 streams of each stream
 *   type per epoch, twice the 32,768 members an MLS group may have. A frame
 *   that would open another stream is refused before it is opened with error
 *   code 8 and the reason "too many audio streams in this epoch (limit
 *   65536)" (or control, text, signal), and changes nothing. Streams already
 *   open go on; a transition empties the marks. The cap bounds memory, not
 *   who fills it: a payload frame's "sid" is not sealed, so anyone able to
 *   inject bytes can fill a type's marks with copies of one genuine frame,
 *   and the node then refuses that type's frames from members it has not yet
 *   heard in the epoch, until the next transition. Use a transport that
 *   authenticates its peers where that matters.
 * - A control frame counts only on the control stream of the sender that its
 *   sealed request names ("sid" = the request's sender times 100): another
 *   envelope "sid" is refused with error code 8, "control from sender N on
 *   stream S, not its own T", and raises no mark. Payload frames name no
 *   sender the node can check: a copy under another "sid" is a new stream
 *   (within the cap above), or a frame of that stream when it is another
 *   member's. Such a relabelled frame opens as that member's frame: the
 *   node raises the member's mark to the copied sequence number, so it
 *   refuses the member's own frames up to that number as replays (code 5),
 *   and its payload_received event names the member's stream, whose client
 *   then judges the copy as the member's payload. Carry frames over an
 *   authenticated, encrypted transport (see also the shared nonces in the
 *   README's security notes). */
QEL_EXPORT char* qel_node_on_wire(uint32_t node, uint32_t mls, const uint8_t* data, size_t len);

/* Every queued event of the node as one JSON array ("[]" for none), emptying
 * the queue; "[]" for an unknown handle. Free it with qel_string_free. Last
 * error untouched. */
QEL_EXPORT char* qel_node_drain_events(uint32_t node);

/* ---- Payload clients: common rules -----------------------------------------
 *
 * Three clients turn payloads into frames and judge received payloads:
 * audio (vux_client_*), signalling (zyn_client_*) and text (kwo_client_*).
 * A format argument selects the payload's wire form: 0 CBOR, 1 Protobuf,
 * 2 FlatBuffers; any value above 2 means CBOR.
 *
 * Sends take the client, the node and the MLS session (locked in that order
 * for the whole call), frame the payload on the node's stream of the
 * client's kind and return the tag as 4 bytes little-endian followed by the
 * frame envelope to send (without the tag); free it with qel_buffer_free.
 * They empty the last error on entry; on failure they return {NULL, 0, 0}
 * with the last error set to "bad handle" (any of the three handles
 * unknown) or "node: " around the node's error, such as "node: invalid
 * state: cannot send in state IDLE" (or the node's refusals to repeat a
 * nonce, see qel_node_send_control).
 *
 * Accepts take the plaintext of a payload_received event (its
 * "plaintext_b64" decoded) with the event's "codec" as format, and return a
 * new JSON verdict (never NULL; free it with qel_string_free). A verdict
 * always holds its client's keys in a fixed order, null where a key does not
 * apply; "status" is "new", "late" (audio), "duplicate" (signalling, text)
 * or "error" with the failure's text in "reason". An unknown client handle
 * gives exactly {"status":"error","reason":"bad client"}. Accepts empty the
 * last error on entry and never set it. A payload that does not decode gives
 * "decode: CBOR decode: " and the decoder's report in every form, Protobuf
 * and FlatBuffers too (such as "decode: CBOR decode: failed to decode
 * Protobuf message: invalid varint"): the three forms share one codec error,
 * whose text carries that prefix whatever the form.
 *
 * A client's windows are keyed only by what the payloads name: the audio
 * window by media source id, the signalling window by request id, the text
 * window by sender and message id. Keep one audio client and one signalling
 * client per sending stream (per "stream_id" of the payload_received events):
 * one client shared by several senders judges a second member's audio "late"
 * whenever its media source ids coincide with another's, and its signals
 * "duplicate" whenever their request ids coincide.
 *
 * Creates leave the last error untouched and fail (0) only once every
 * handle of their kind is used (see the top of this file); destroys and
 * resets leave it untouched too (an unknown handle is ignored); a call still
 * using a destroyed client finishes first. */

/* ---- Audio client (vux) ------------------------------------------------- */

/* A new audio client with no key phase yet. */
QEL_EXPORT uint32_t vux_client_create(void);

QEL_EXPORT void vux_client_destroy(uint32_t client);

/* Back to the state at creation: no key phase, no windows, every media
 * source's numbering restarted. */
QEL_EXPORT void vux_client_reset(uint32_t client);

/* Sends opus_len bytes at opus (NULL or 0: an empty frame) as one audio
 * frame of media_source_id. The key phase is the node's epoch: when it
 * differs from the client's, the current replay window is kept for ten
 * seconds and every source's numbering restarts. Each source numbers its
 * frames 1, 2, ... 65535, 0, 1 (16 bits); a frame the node then refuses
 * still uses its number. */
QEL_EXPORT ByteBuffer vux_client_send(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                      uint32_t media_source_id, uint64_t rtp_timestamp, const uint8_t* opus,
                                      size_t opus_len, uint8_t format);

/* Judges one received audio payload of len bytes at data. The client first
 * moves to expected_key_phase (as a send does), then judges the payload
 * against the replay window of its key phase: "new" for a sequence number
 * above the source's highest (or 32768 or more below it: the counter
 * wrapped), "late" otherwise. Keys: "status", "source", "seq", "bytes" (the
 * audio frame's length), "reason"; for example
 * {"status":"new","source":7,"seq":1,"bytes":3,"reason":null}. Errors:
 * "decode: " and the codec's text, "epoch stale: kp=5, expected=6" for a
 * key phase with no live window (a replaced phase's window lives ten
 * seconds), or "too many media sources (limit 65536)".
 * A window holds, per media source, only the highest sequence number
 * accepted: "late" means not above it, not "seen before". What the ten
 * seconds keep: when a send or an accept first brings another key phase
 * (not when the group moved), the window of the phase left behind is kept
 * for ten seconds on the monotonic clock, and payloads of that phase are
 * judged against it (and raise it) until then. Only a window that accepted
 * something is kept: payloads of a phase that accepted none are "epoch
 * stale" at once. Going back to a phase does not bring its kept window
 * back: the phase starts with an empty one, and its payloads already
 * accepted are "new" again. So pass key phases that only move forward.
 *
 * Bound: each key phase's window tracks at most 65536 media sources (under
 * 3 MiB; two for every member of the largest group). Past that, a "new"
 * payload of a source the window does not track gets that error and is not
 * recorded; the sources it tracks are judged as before, and the next key
 * phase starts with an empty window. */
QEL_EXPORT char* vux_client_accept(uint32_t client, uint64_t expected_key_phase, const uint8_t* data, size_t len,
                                   uint8_t format);

/* ---- Signalling client (zyn) -------------------------------------------- */

/* Signal codes: 100 JOIN, 101 LEAVE, 102 ROLE_CHANGE (argument keys 0 and 1),
 * 200 MUTE, 201 UNMUTE, 300 STREAM_START, 301 STREAM_STOP, 400 CODEC_UPDATE
 * (argument key 0). Arguments are a CBOR map with unsigned integer keys
 * whose required keys hold unsigned integers. Unlike the payload records,
 * arguments take no CBOR tag: a tagged map, or a tag in front of a key, is
 * refused as "... args must be a CBOR map", and a tag in front of a required
 * value as "... missing key ...". */

/* A new signalling client with an empty window of request ids. */
QEL_EXPORT uint32_t zyn_client_create(void);

QEL_EXPORT void zyn_client_destroy(uint32_t client);

/* Forgets every request id and the window's epoch. */
QEL_EXPORT void zyn_client_reset(uint32_t client);

/* Sends signal signal_type with empty arguments. A code that is not one of
 * the eight fails with "bad signal 5" (and the like) before any handle is
 * looked at. A send at another node epoch than the window's empties the
 * window. */
QEL_EXPORT ByteBuffer zyn_client_send(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                      uint32_t signal_type, uint32_t role_claim, uint32_t request_id,
                                      uint8_t format);

/* As zyn_client_send, with args_len bytes at args as arguments (NULL or 0:
 * none). The sender does not check them. */
QEL_EXPORT ByteBuffer zyn_client_send_with_args(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                                uint32_t signal_type, uint32_t role_claim, uint32_t request_id,
                                                const uint8_t* args, size_t args_len, uint8_t format);

/* Judges one received signal at epoch (another epoch than the window's
 * empties it). Keys: "status", "signal", "signal_code", "sender",
 * "role_claim", "request_id", "reason"; for example
 * {"status":"new","signal":"MUTE","signal_code":200,"sender":3,"role_claim":0,"request_id":17,"reason":null}.
 * A request id already accepted in this epoch (the window remembers the
 * latest 10000) gives "duplicate" with only "request_id" set. Errors:
 * "decode: " and the codec's text, "unknown signal_type: 5", or
 * "bad args schema: " and the schema's text; a refused signal does not
 * enter its request id.
 *
 * Bound: the arguments are checked in one pass that keeps only the first
 * value of each required key, so judging a signal takes at most about
 * twice the signal's size in memory, however many entries its map has. */
QEL_EXPORT char* zyn_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                   uint8_t format);

/* ---- Text client (kwo) -------------------------------------------------- */

/* A new text client with an empty window of (sender, message id) pairs. */
QEL_EXPORT uint32_t kwo_client_create(void);

QEL_EXPORT void kwo_client_destroy(uint32_t client);

/* Forgets every message and the window's epoch. */
QEL_EXPORT void kwo_client_reset(uint32_t client);

/* Sends text_len bytes of UTF-8 text at text (NULL or 0: an empty message)
 * as message message_id from this node. Text that is not well-formed UTF-8
 * fails before any handle is looked at, with "utf8: " and where it breaks,
 * e.g. "utf8: invalid utf-8 sequence of 1 bytes from index 0". A send at
 * another node epoch than the window's empties the window. */
QEL_EXPORT ByteBuffer kwo_client_send(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                      uint64_t message_id, const uint8_t* text, size_t text_len, uint8_t format);

/* Judges one received text message at epoch (another epoch than the
 * window's empties it). Keys: "status", "sender", "message_id", "text",
 * "reason"; for example
 * {"status":"new","sender":3,"message_id":9,"text":"hi","reason":null}.
 * A (sender, message id) pair already accepted in this epoch (the window
 * remembers the latest 10000) gives "duplicate" with the whole message.
 * "text" is "<binary>" for content that is not well-formed UTF-8. Errors:
 * "decode: " and the codec's text.
 * Size: "text" is JSON-escaped byte by byte, and each byte below 0x20 other
 * than backspace, tab, line feed, form feed and carriage return becomes six
 * characters (a backslash, "u" and four hex digits). So a text of such
 * bytes makes a verdict six times its size plus about 70 bytes (6 MiB for a
 * 1 MiB text), and so does its "duplicate" verdict. Only the transport's
 * largest frame bounds a text. */
QEL_EXPORT char* kwo_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                   uint8_t format);

/* ---- SFrame media encryption -----------------------------------------------
 *
 * RFC 9605 SFrame for media frames, keyed from an MLS session's exporter.
 * A receiving SFrame session belongs to one group, one label and the group's
 * epoch at its creation, and so does each encryptor; a new epoch needs a new
 * SFrame session and new encryptors. Suites: 0 AES_128_GCM_SHA256_128,
 * 1 AES_256_GCM_SHA512_128. A frame is the header (KID, CTR), the AES-GCM
 * ciphertext and the 16-byte tag; its associated data is the caller's
 * metadata followed by the header. The KID is (sender_id mod 65536) * 65536
 * + (epoch mod 65536): senders of one epoch must differ in the low 16 bits of
 * their ids, or they share one key (ids that agree there are one sender to
 * the session: they share one encryptor state and counter, so their frames
 * never repeat a nonce, and a receiver cannot tell them apart). Byte inputs:
 * nothing is read for a
 * length of 0, whatever the pointer; a NULL pointer with a non-zero length is
 * refused before anything is read, with the argument's name and ": null
 * pointer with non-zero length" ("payload: null pointer with non-zero
 * length"; also "label: ", "frame: ", "metadata: ").
 * A receiving session does not bind the label, suite or epoch of the
 * encryptors made under it: an encryptor has the label and suite of the
 * first create for its (session, sender id) pair and its group's epoch at
 * that moment, and nothing compares them with the session's. A receiver
 * finds out only frame by frame: frames of an encryptor with another label
 * or suite do not open ("AEAD decryption failed"), and frames of one made in
 * another epoch carry another KID ("unknown KID ..."). */

/* A receiving session for the group of mls in its current epoch, deriving
 * its base key from the exporter with label (label_len bytes of UTF-8).
 * Returns its handle, or 0 with the last error set: "unknown ciphersuite N",
 * the UTF-8 failure text, "invalid MLS handle", "MLS export failed: ...". A
 * label longer than 1073741815 bytes (2^30 - 9, what the exporter's label
 * vector holds behind "MLS 1.0 ") fails with "label: longer than 1073741815
 * bytes" before it is read; the same holds for qel_sframe_encryptor_create.
 * Media of an epoch opens only in a session of that epoch: keep the previous
 * epoch's session for a short while after a merge (the reference loop keeps
 * it 2 seconds) for frames still in flight, and pick the session by the
 * sender's epoch carried beside each frame. */
QEL_EXPORT uint32_t qel_sframe_session_create(uint32_t mls, uint8_t suite, const char* label, size_t label_len);

/* Unregisters the session and forgets the encryptor states of its senders;
 * encryptors made under it keep working. Unknown handles do nothing. Last
 * error untouched. */
QEL_EXPORT void qel_sframe_session_free(uint32_t session);

/* An encryptor for sender_id under session. Sender ids are told apart by
 * their low 16 bits, as in the KID: 5 and 65541 are one pair. The first
 * create for a (session, sender) pair derives the pair's key from mls in the
 * group's current epoch, which must be the epoch the session was made in;
 * every later create for the pair, also after qel_sframe_encryptor_free,
 * returns a new handle on the same key and counter and ignores mls, suite and
 * label beyond their checks. Returns 0 with the last error set: "unknown
 * ciphersuite N", the UTF-8 failure text, "invalid session handle", and for a
 * new pair "invalid MLS handle", "group in epoch E, SFrame session of epoch
 * S: make encryptors under a session of the group's epoch" (the group moved
 * on since the session was made: an encryptor there would count from 0 under
 * the new epoch's key beside the new epoch's session's own encryptor of the
 * same sender, and the two would repeat nonces) or "MLS export failed:
 * ...". A create racing qel_sframe_session_free of its session either comes
 * first (its handle works) or fails with "invalid session handle" and leaves
 * nothing behind. Two SFrame sessions of one group, label and epoch count
 * apart, so their encryptors of one sender would repeat nonces: make each
 * sender's encryptors under one of them. */
QEL_EXPORT uint32_t qel_sframe_encryptor_create(uint32_t mls, uint32_t session, uint32_t sender_id, uint8_t suite,
                                                const char* label, size_t label_len);

/* Unregisters the encryptor handle; the pair's state stays for later creates.
 * Unknown handles do nothing. Last error untouched. */
QEL_EXPORT void qel_sframe_encryptor_free(uint32_t encryptor);

/* Encrypts payload as the pair's next frame (CTR 0, 1, 2, ... shared by all
 * handles of the pair). Returns the frame (caller frees), or {NULL, 0, 0}
 * with "invalid encryptor handle", "counter exhausted for KID 0x...: rotate
 * the epoch" or "AEAD encryption failed". */
QEL_EXPORT ByteBuffer qel_sframe_encrypt(uint32_t encryptor, const uint8_t* payload, size_t payload_len,
                                         const uint8_t* metadata, size_t metadata_len);

/* Opens a frame of any sender of the session's epoch, with the metadata it
 * was sealed with. Returns the payload (caller frees; an empty payload has
 * len 0 and a non-NULL data) and, when out_sender_id is not NULL, writes the
 * sender id there. Replay window, per KID: the first frame may have any CTR;
 * after it a CTR opens once when it is above the newest accepted one or one
 * of the 1023 just below it, and older ones are refused as replays. Only a
 * frame that opened moves the window. {NULL, 0, 0} and *out_sender_id
 * untouched on failure: "invalid session handle", "invalid SFrame header:
 * buffer with size N is too small", "unknown KID 0x...: epoch or sender not
 * registered", "replay detected: KID=K CTR=C", "AEAD decryption failed".
 *
 * A KID that no encryptor makes (one with a bit above bit 31 set, or with
 * other low 16 bits than the epoch's) is refused as "unknown KID 0x...: epoch
 * or sender not registered" and changes nothing.
 *
 * Bound: a session thus opens frames of at most 65536 KIDs, one per 16-bit
 * sender id, and no sender is ever refused for want of room. It keeps:
 * - from a KID's first opened frame to the session's end, that KID's replay
 *   window (144 bytes, taken in blocks of 64 senders);
 * - from a KID's first frame that passes the header, epoch and replay
 *   checks, opened or forged, to the session's end, that KID's key and salt
 *   (45 bytes, taken in blocks of 64 senders; wiped when the session goes),
 *   so the key schedule (1.5 to 2.5 microseconds, which makes a KID's first
 *   frame cost 4 to 9 times a frame of a cached KID) runs at most once per
 *   KID;
 * - the keys of the 256 most recently used KIDs, set up in cipher contexts
 *   (about 1.2 KiB each), and one spare context.
 * A frame of a KID whose context went, or of a KID whose frames never
 * opened, has its kept key set up in the spare context again: it costs
 * about twice what a frame of a cached KID costs, opened or forged, and its
 * window stays as it was. An outsider without keys can thus make a session
 * run the key schedule at most 65536 times over its life and keep about
 * 2.8 MiB of keys and salts. A session that has heard all 65536 KIDs holds
 * about 12.1 MiB (9 MiB of windows, 2.8 MiB of keys and salts, 300 KiB of
 * contexts); one that has heard a few senders holds two 8 KiB indexes, a
 * 12 KiB block per 64 neighbouring sender ids and 1.2 KiB per sender. */
QEL_EXPORT ByteBuffer qel_sframe_decrypt(uint32_t session, const uint8_t* frame, size_t frame_len,
                                         const uint8_t* metadata, size_t metadata_len, uint32_t* out_sender_id);

#ifdef __cplusplus
}
#endif

#endif /* QUENDREL_H */
