import ombrel_dictra

client = ombrel_dictra.Client.from_env()  # OMBREL_SECRET_ID, OMBREL_SECRET_KEY, OMBREL_DICTRA_HOST, OMBREL_CA_BUNDLE
outcome = client.submit("hello.wav")
print(outcome.raise_for_status().text())  # the words heard
