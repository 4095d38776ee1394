/*
 * Holds an error as a kind plus fields for the possible payloads, of which the kind decides the
 * ones that are encoded. A transaction error can nest an instruction error: its encoder writes the
 * outer kind and the instruction index, then hands the inner error to the other codec. The
 * decoders read in the same order and the name functions turn kinds into text and back, so
 * enumerators, counts, name tables and codecs have to change together.
 */
#pragma once
// Transaction and instruction errors of the chain, encoded as enumerations: a u32
// variant index, then the variant's payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/codec.hpp"

namespace kelnor {

// The position of an enumerator is its encoded index: GenericError is 0, Custom 25 and
// BorshIoError 44. Inserting or reordering one changes the encoding of the kinds after it, so a
// new kind goes at the end.
enum class InstructionErrorKind : uint32_t {
  GenericError, InvalidArgument, InvalidInstructionData, InvalidAccountData, AccountDataTooSmall,
  InsufficientFunds, IncorrectProgramId, MissingRequiredSignature, AccountAlreadyInitialized,
  UninitializedAccount, UnbalancedInstruction, ModifiedProgramId, ExternalAccountLamportSpend,
  ExternalAccountDataModified, ReadonlyLamportChange, ReadonlyDataModified, DuplicateAccountIndex,
  ExecutableModified, RentEpochModified, NotEnoughAccountKeys, AccountDataSizeChanged, AccountNotExecutable,
  AccountBorrowFailed, AccountBorrowOutstanding, DuplicateAccountOutOfSync, Custom, InvalidError,
  ExecutableDataModified, ExecutableLamportChange, ExecutableAccountNotRentExempt, UnsupportedProgramId,
  CallDepth, MissingAccount, ReentrancyNotAllowed, MaxSeedLengthExceeded, InvalidSeeds, InvalidRealloc,
  ComputationalBudgetExceeded, PrivilegeEscalation, ProgramEnvironmentSetupFailure, ProgramFailedToComplete,
  ProgramFailedToCompile, Immutable, IncorrectAuthority, BorshIoError, AccountNotRentExempt,
  InvalidAccountOwner, ArithmeticOverflow, UnsupportedSysvar, IllegalOwner, MaxAccountsDataAllocationsExceeded,
  MaxAccountsExceeded, MaxInstructionTraceLengthExceeded, BuiltinProgramsMustConsumeComputeUnits,
};
// Has to equal the number of enumerators: it sizes the name table and bounds decoded indexes, so
// 53 is the last one accepted.
inline constexpr std::size_t kInstructionErrorCount = 54;

struct InstructionError {
  InstructionErrorKind kind = InstructionErrorKind::GenericError;
  uint32_t custom = 0;        // payload of Custom
  std::string borsh_io_error;  // payload of BorshIoError
  // Compares the payload fields whatever the kind, so a field the kind does not use has to keep
  // its default for a decoded error to equal the encoded one.
  bool operator==(const InstructionError&) const = default;
};

// Numbered by position as well: InstructionError is 8 and SignatureFailureInSvm, the last, is 38.
// A name found in both enumerations has separate numbers: AccountBorrowOutstanding is 16 here and
// 23 there.
enum class TransactionErrorKind : uint32_t {
  AccountInUse, AccountLoadedTwice, AccountNotFound, ProgramAccountNotFound, InsufficientFundsForFee,
  InvalidAccountForFee, AlreadyProcessed, BlockhashNotFound, InstructionError, CallChainTooDeep,
  MissingSignatureForFee, InvalidAccountIndex, SignatureFailure, InvalidProgramForExecution, SanitizeFailure,
  ClusterMaintenance, AccountBorrowOutstanding, WouldExceedMaxBlockCostLimit, UnsupportedVersion,
  InvalidWritableAccount, WouldExceedMaxAccountCostLimit, WouldExceedAccountDataBlockLimit,
  TooManyAccountLocks, InvalidRentPayingAccount, WouldExceedMaxVoteCostLimit,
  WouldExceedAccountDataTotalLimit, DuplicateInstruction, InsufficientFundsForRent,
  MaxLoadedAccountsDataSizeExceeded, InvalidLoadedAccountsDataSizeLimit, ResanitizationNeeded,
  ProgramExecutionTemporarilyRestricted, UnbalancedTransaction, ProgramCacheHitMaxLimit,
  InvalidOpenIdSignature, InvalidOpenIdZKSignature, SessionKeyExpired,
  UnsupportedProgramUpdateInBatchedTransaction, SignatureFailureInSvm,
};
inline constexpr std::size_t kTransactionErrorCount = 39;

struct TransactionError {
  TransactionErrorKind kind = TransactionErrorKind::AccountInUse;
  // The u8 payload: the instruction index of InstructionError, the instruction of
  // DuplicateInstruction, `account_index` of InsufficientFundsForRent and
  // ProgramExecutionTemporarilyRestricted, `signature_index` of SignatureFailureInSvm.
  uint8_t index = 0;
  InstructionError instruction_error;  // payload of InstructionError
  bool operator==(const TransactionError&) const = default;

  // Whether the variant carries the u8 payload.
  static bool has_index(TransactionErrorKind k);
};

std::string_view name_of(InstructionErrorKind k);
std::string_view name_of(TransactionErrorKind k);
std::optional<InstructionErrorKind> instruction_error_kind_from_name(std::string_view name);
std::optional<TransactionErrorKind> transaction_error_kind_from_name(std::string_view name);

// The unnamed pointer only selects the overload by its type and is never read.
constexpr std::size_t codec_variant_count(const InstructionErrorKind*) { return kInstructionErrorCount; }
constexpr std::size_t codec_variant_count(const TransactionErrorKind*) { return kTransactionErrorCount; }

}  // namespace kelnor

namespace kelnor::codec {
template <>
struct Codec<InstructionError> {
  template <class S>
  static void encode(S& s, const InstructionError& e) {
    encode_value(s, e.kind);
    // Custom with 7 becomes 19 00 00 00 07 00 00 00; a kind without payload is its four index
    // bytes alone.
    if (e.kind == InstructionErrorKind::Custom) encode_value(s, e.custom);
    if (e.kind == InstructionErrorKind::BorshIoError) encode_value(s, e.borsh_io_error);
  }
  static bool decode(Reader& r, InstructionError& out);
};

template <>
struct Codec<TransactionError> {
  template <class S>
  static void encode(S& s, const TransactionError& e) {
    encode_value(s, e.kind);
    if (TransactionError::has_index(e.kind)) encode_value(s, e.index);
    // The instruction index is already written by now: instruction 2 failing with Custom 7 gives
    // 08 00 00 00, 02, 19 00 00 00, 07 00 00 00, 13 bytes in all.
    if (e.kind == TransactionErrorKind::InstructionError) encode_value(s, e.instruction_error);
  }
  static bool decode(Reader& r, TransactionError& out);
};
}  // namespace kelnor::codec
